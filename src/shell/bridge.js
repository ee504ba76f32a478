// The page's bridge to the native shell, injected before the page's own scripts, in the top
// frame only. The shell appends the call "(token)" that runs this function: the token is
// known only to this closure, so no other frame can forge a call.
(function (token) {
  'use strict';
  if (window.__ZARVO__) return;
  const channel = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.zarvo;
  const pending = new Map();   // call id -> {command, resolve, reject}
  const parts = new Map();     // call id -> the parts of its answer that have come so far
  const handlers = new Map();  // handler id -> {event, handler}
  let nextCall = 1;
  let nextHandler = 1;

  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      if (!channel) {
        reject('the native bridge is unavailable');
        return;
      }
      const id = nextCall++;
      let message;
      try {
        message = JSON.stringify({token: token, id: id, command: String(command),
                                  args: args === undefined ? {} : args});
      } catch (e) {
        reject('arguments of ' + command + ' cannot be sent: ' + e);
        return;
      }
      pending.set(id, {command: String(command), resolve: resolve, reject: reject});
      channel.postMessage(message);
    });
  }

  function listen(event, handler) {
    const id = nextHandler++;
    // Registered before the native side knows it, so no emission after the answer is missed.
    handlers.set(id, {event: String(event), handler: handler});
    return invoke('shell:event.listen', {event: String(event), handler: id}).then(
        function () {
          return function unlisten() {
            if (!handlers.delete(id)) return Promise.resolve();
            return invoke('shell:event.unlisten', {event: String(event), handler: id});
          };
        },
        function (error) {
          handlers.delete(id);
          throw error;
        });
  }

  function emit(event, payload) {
    return invoke('shell:event.emit', {event: String(event),
                                        payload: payload === undefined ? null : payload});
  }

  function take(id) {
    const call = pending.get(id);
    if (call) pending.delete(id);
    return call;
  }

  function settle(call, ok, value) {
    if (ok) call.resolve(value); else call.reject(value);
  }

  function unreadable(call, error) {
    call.reject('the answer of ' + call.command + ' could not be read: ' + error);
  }

  // Called by the shell with the answer of call `id`.
  function reply(id, ok, value) {
    const call = take(id);
    if (call) settle(call, ok, value);
  }

  // Called by the shell with each part of a large answer of call `id`, in order: together
  // they are the JSON text [id, ok, value]. A part for no call of this page's is one the
  // page before it asked for: kept, it would spoil the answer of this page's call of that id.
  function replyPart(id, text, last) {
    if (!pending.has(id)) return;
    const received = parts.get(id) || [];
    received.push(text);
    if (!last) {
      parts.set(id, received);
      return;
    }
    parts.delete(id);
    let message;
    try {
      message = JSON.parse(received.join(''));
    } catch (e) {
      const call = take(id);
      if (call) unreadable(call, e);
      return;
    }
    reply(message[0], message[1], message[2]);
  }

  // Called by the shell for each emission of an event this page listens to.
  function dispatch(event, payload) {
    for (const [id, entry] of Array.from(handlers)) {
      if (entry.event !== event) continue;
      try {
        entry.handler({event: event, id: id, payload: payload});
      } catch (e) {
        console.error('handler of ' + event + ' failed:', e);
      }
    }
  }

  const api = Object.freeze({
    invoke: invoke,
    event: Object.freeze({listen: listen, emit: emit}),
    _reply: reply,
    _replyPart: replyPart,
    _dispatch: dispatch,
  });
  Object.defineProperty(window, '__ZARVO__',
                        {value: api, writable: false, enumerable: false, configurable: false});
})
