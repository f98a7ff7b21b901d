// Browser console for Zelto: a chat box that streams from /v1/chat/completions and
// a status line that follows the engine.
'use strict';

const $ = (id) => document.getElementById(id);
const conversation = [];
let controller = null;

function bubble(role, text) {
  const div = document.createElement('div');
  div.className = 'msg ' + role;
  const reasoning = document.createElement('details');
  reasoning.className = 'reasoning';
  reasoning.hidden = true;
  reasoning.innerHTML = '<summary>Reasoning</summary><pre></pre>';
  const content = document.createElement('div');
  content.className = 'content';
  content.textContent = text || '';
  div.append(reasoning, content);
  $('log').append(div);
  div.scrollIntoView({block: 'end'});
  return {
    div,
    addContent(t) { content.textContent += t; div.scrollIntoView({block: 'end'}); },
    addReasoning(t) { reasoning.hidden = false; reasoning.querySelector('pre').textContent += t; },
    content: () => content.textContent,
  };
}

function showError(target, body, status) {
  target.div.classList.add('error');
  const msg = (body && body.error) || ('Request failed (' + status + ')');
  target.addContent(msg);
  const fix = body && body.zelto_fix;
  if (fix && fix.label) {
    const hint = document.createElement('div');
    hint.className = 'fix';
    hint.textContent = 'Hint: ' + fix.label + (fix.detail ? ' (' + fix.detail + ')' : '');
    target.div.append(hint);
  }
}

// Reads server-sent events from a fetch response, calling onData for each "data:" line.
async function readEvents(response, onData) {
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let buffer = '';
  for (;;) {
    const {value, done} = await reader.read();
    if (done) break;
    buffer += decoder.decode(value, {stream: true});
    let cut;
    while ((cut = buffer.indexOf('\n\n')) >= 0) {
      const event = buffer.slice(0, cut);
      buffer = buffer.slice(cut + 2);
      for (const line of event.split('\n')) {
        if (line.startsWith('data:')) onData(line.slice(5).trim());
      }
    }
  }
}

async function send(text) {
  conversation.push({role: 'user', content: text});
  bubble('user', text);
  const answer = bubble('assistant', '');
  controller = new AbortController();
  $('send').disabled = true;
  $('stop').disabled = false;
  try {
    const response = await fetch('/v1/chat/completions', {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({model: $('model').value.trim(), messages: conversation, stream: true}),
      signal: controller.signal,
    });
    const type = response.headers.get('Content-Type') || '';
    if (!response.ok || !type.startsWith('text/event-stream')) {
      const body = await response.json().catch(() => null);
      if (response.ok && body && body.choices) {
        answer.addContent(body.choices[0].message.content);
      } else {
        showError(answer, body, response.status);
        conversation.pop();
        return;
      }
    } else {
      await readEvents(response, (data) => {
        if (data === '[DONE]') return;
        const chunk = JSON.parse(data);
        if (chunk.error) { showError(answer, chunk, 500); return; }
        const delta = (chunk.choices && chunk.choices[0].delta) || {};
        if (delta.reasoning_content) answer.addReasoning(delta.reasoning_content);
        if (delta.content) answer.addContent(delta.content);
      });
    }
    conversation.push({role: 'assistant', content: answer.content()});
  } catch (err) {
    if (err.name !== 'AbortError') showError(answer, {error: String(err)}, 0);
    conversation.pop();
  } finally {
    controller = null;
    $('send').disabled = false;
    $('stop').disabled = true;
  }
}

async function refreshStatus() {
  const status = $('status');
  try {
    const response = await fetch('/engine/status');
    if (response.ok) {
      const s = await response.json();
      const model = s.model_name || s.model || s.model_path || '';
      status.textContent = s.loading ? 'Loading ' + model + '…'
        : model ? 'Ready: ' + model + (s.backend ? ' (' + s.backend + ')' : '')
        : 'No model loaded.';
      return;
    }
    const health = await (await fetch('/health')).json();
    status.textContent = health.ok ? 'Zelto ' + health.version + ' is running.' : 'Zelto is not ready.';
  } catch (err) {
    status.textContent = 'Zelto is not reachable.';
  }
}

$('chat').addEventListener('submit', (e) => {
  e.preventDefault();
  const text = $('prompt').value.trim();
  if (!text || controller) return;
  $('prompt').value = '';
  send(text);
});
$('prompt').addEventListener('keydown', (e) => {
  if (e.key === 'Enter' && !e.shiftKey) { e.preventDefault(); $('chat').requestSubmit(); }
});
$('stop').addEventListener('click', () => controller && controller.abort());
$('clear').addEventListener('click', () => { conversation.length = 0; $('log').textContent = ''; });

refreshStatus();
setInterval(refreshStatus, 3000);
