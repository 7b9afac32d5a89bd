// The page side of a web view's message channel, in the page's own world (top frame only). It
// keeps references to what it needs, so a page that later replaces `CustomEvent` or
// `dispatchEvent` cannot break or spy on the channel. WebKit runs the page world's document-start
// scripts before the isolated world's, so messages posted before the forwarder answers the ping
// wait in a queue.
(function () {
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, 'ipc')) return;
  var doc = document, dispatch = EventTarget.prototype.dispatchEvent, listen = EventTarget.prototype.addEventListener;
  var Ev = CustomEvent, S = String, ready = false, waiting = [];
  function send(text) { dispatch.call(doc, new Ev('__nimbrel_ipc', { detail: text })); }
  listen.call(doc, '__nimbrel_ipc_ready', function () {
    if (ready) return;
    ready = true;
    var queued = waiting; waiting = [];
    for (var i = 0; i < queued.length; i++) send(queued[i]);
  });
  Object.defineProperty(window, 'ipc', {
    value: Object.freeze({ postMessage: function (text) {
      text = S(text);
      if (ready) send(text); else waiting.push(text);
    } })
  });
  dispatch.call(doc, new Ev('__nimbrel_ipc_ping'));
})();
