// Browser console for Zelto: shows the engine state.
fetch('/health').then(r => r.json()).then(h => {
  document.getElementById('status').textContent = h.ok ? 'Zelto ' + h.version + ' is running.' : 'Zelto is not ready.';
});
