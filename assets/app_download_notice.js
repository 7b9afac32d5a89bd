// Shown in an app's page when the shell refused a download the page started: the page itself
// gets no word of the refusal, so the user would otherwise see nothing happen. The notice lives in
// a closed shadow root so the page's styles neither hide nor restyle it; a new refusal shows the
// same notice again.
(function () {
  var id = '__nimbrel_download_notice__';
  var host = document.getElementById(id);
  if (host) { host.remove(); }
  host = document.createElement('div');
  host.id = id;
  var s = host.style;
  s.position = 'fixed'; s.left = '50%'; s.bottom = '24px'; s.transform = 'translateX(-50%)';
  s.zIndex = '2147483647'; s.maxWidth = '90vw';
  var root = host.attachShadow({ mode: 'closed' });
  var box = document.createElement('div');
  box.setAttribute('role', 'alert');
  var b = box.style;
  b.font = '14px/1.5 system-ui, sans-serif'; b.background = '#1f2328'; b.color = '#fff';
  b.padding = '10px 14px'; b.borderRadius = '8px'; b.boxShadow = '0 4px 16px #0006';
  b.display = 'flex'; b.gap = '12px'; b.alignItems = 'center';
  var text = document.createElement('span');
  text.textContent = '下载已拦截：此应用须通过它自己的下载功能保存文件。';
  var close = document.createElement('button');
  close.type = 'button';
  close.textContent = '知道了';
  var c = close.style;
  c.font = 'inherit'; c.background = 'transparent'; c.color = 'inherit'; c.cursor = 'pointer';
  c.border = '1px solid #fff8'; c.borderRadius = '6px'; c.padding = '2px 10px';
  close.addEventListener('click', function () { host.remove(); });
  box.appendChild(text);
  box.appendChild(close);
  root.appendChild(box);
  (document.body || document.documentElement).appendChild(host);
  setTimeout(function () { host.remove(); }, 10000);
})();
