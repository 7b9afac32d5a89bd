// The panel page's only way to the shell: window.nimbrelHost.call(cmd, args) posts a request
// through window.ipc and returns a promise that the shell settles by evaluating
// window.nimbrelHost._resolve(id, ok, data, code, msg).
(function () {
  'use strict';
  try {
    if (window.top !== window) {
      return;
    }
  } catch (e) {
    return;
  }
  if (window.nimbrelHost) {
    return;
  }

  var pending = new Map();
  var counter = 0;
  // Ids of settled calls, handed out again: the shell answers each call once, and a call that
  // gets the same answer as an earlier one then gets the same reply script, which the page's
  // engine has compiled already.
  var settled = [];

  function call(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = settled.length > 0 ? settled.pop() : 's' + (counter += 1);
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        window.ipc.postMessage(JSON.stringify({
          __nimbrel_shell__: 1,
          id: id,
          cmd: cmd,
          args: args || {}
        }));
      } catch (error) {
        pending.delete(id);
        settled.push(id);
        reject({ code: 'EIO', message: String(error) });
      }
    });
  }

  function resolveRequest(id, ok, data, code, msg) {
    var entry = pending.get(id);
    if (!entry) {
      return;
    }
    pending.delete(id);
    settled.push(id);
    if (ok === true) {
      entry.resolve(data);
    } else {
      entry.reject({ code: code || 'EIO', message: msg || '' });
    }
  }

  Object.defineProperty(window, 'nimbrelHost', {
    value: Object.freeze({ call: call, _resolve: resolveRequest }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
