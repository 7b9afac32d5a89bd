// An app page's only way to the shell. The shell appends the window's values as one argument:
// {token, version, frameless, window_id}. window.__NIMBREL__.call(cap, args) posts a request
// through window.ipc and returns a promise that the shell settles by evaluating
// window.__NIMBREL__._resolve(id, ok, data, code, message).
(function (config) {
  'use strict';
  try {
    if (window.top !== window) {
      return;
    }
  } catch (e) {
    return;
  }
  if (window.__NIMBREL__) {
    return;
  }

  var pending = Object.create(null);
  var counter = 0;
  // Ids of settled calls, handed out again: the shell answers each call once, and a call that
  // gets the same answer as an earlier one then gets the same reply script, which the page's
  // engine has compiled already.
  var settled = Object.create(null);
  var settledCount = 0;
  var ipc = window.ipc;
  var stringify = JSON.stringify;
  // Ids differ from those of an earlier page in the same window, so a late reply meant for that
  // page settles nothing here. Drawn once per page.
  var prefix = 'c' + Math.random().toString(36).slice(2) + '_';

  function call(cap, args) {
    return new Promise(function (resolve, reject) {
      var id = settledCount > 0 ? settled[settledCount -= 1] : prefix + (counter += 1);
      pending[id] = { resolve: resolve, reject: reject };
      try {
        ipc.postMessage(stringify({
          __nimbrel__: 1,
          id: id,
          token: config.token,
          cap: cap,
          args: args || {}
        }));
      } catch (error) {
        delete pending[id];
        settled[settledCount++] = id;
        reject({ code: 'EIO', message: String(error) });
      }
    });
  }

  function resolveRequest(id, ok, data, code, message) {
    var entry = pending[id];
    if (!entry) {
      return;
    }
    delete pending[id];
    settled[settledCount++] = id;
    if (ok) {
      entry.resolve(data);
      return;
    }
    var failure = { code: code || 'EIO', message: message || '' };
    if (data !== null && data !== undefined) {
      failure.data = data;
    }
    entry.reject(failure);
  }

  var api = {
    version: config.version,
    platform: 'linux',
    chrome: {
      frameless: config.frameless,
      window_id: config.window_id,
      controls: ['minimize', 'toggle_maximize', 'close', 'start_drag', 'start_resize']
    },
    call: call,
    _resolve: resolveRequest
  };

  try {
    Object.freeze(api.chrome.controls);
    Object.freeze(api.chrome);
    Object.defineProperty(window, '__NIMBREL__', {
      value: Object.freeze(api),
      writable: false,
      configurable: false,
      enumerable: false
    });
  } catch (e) {
    window.__NIMBREL__ = api;
  }

  try {
    Object.defineProperty(window, '__NIMBREL_EV__', {
      value: window.__NIMBREL_EV__,
      writable: true,
      configurable: true,
      enumerable: false
    });
  } catch (e) {
    // The page keeps whatever it had.
  }
})
