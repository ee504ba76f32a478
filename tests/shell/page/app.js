// Records the events the page hears, for the test to read.
window.heard = [];
window.scriptLoaded = true;
