document.addEventListener('DOMContentLoaded', init);
