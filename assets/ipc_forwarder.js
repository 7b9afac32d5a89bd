// The isolated-world side of a web view's message channel: the only script that can reach the
// shell's handler. It announces itself when it arrives and whenever the page-world shim asks.
(function () {
  function ready() { document.dispatchEvent(new CustomEvent('__nimbrel_ipc_ready')); }
  document.addEventListener('__nimbrel_ipc', function (e) {
    if (typeof e.detail === 'string') window.webkit.messageHandlers.ipc.postMessage(e.detail);
  });
  document.addEventListener('__nimbrel_ipc_ping', ready);
  ready();
})();
