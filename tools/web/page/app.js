// The page of velstra-web: one event stream from velstra-web carries the
// hosts' catalogues and, for every pane, its feed's state and lines.
'use strict';

// Lines a pane keeps; older ones are dropped and counted.
const MaxLines = 10000;
// Lines a paused pane holds back; older ones are dropped and counted.
const MaxHeld = 50000;
// A longer line is shown cut: nobody reads further, and it would cost the
// page more than a thousand ordinary ones.
const MaxLineChars = 4000;
// Rows drawn above and below the visible ones, so scrolling shows no gap.
const Overscan = 30;
// Events for a feed whose pane is still waiting for its number; a few
// hundred milliseconds' worth at most.
const MaxEarlyEvents = 200;
// After velstra-web refused the stream or went away, ask again this often.
const StreamRetryMs = 5000;
// Marks a line the page wrote itself (a connection lost, a gap); log text
// never holds it, velstra-web replaces it.
const NoteMark = '\u0000';

const paneList = [];
const panesByFeed = new Map();
const early = new Map();
let streamId = null;
let hadStream = false;
let source = null;
let rowHeight = 18;
let drawPending = false;

function $(selector, root) {
  return (root || document).querySelector(selector);
}

function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

function post(path, params) {
  return fetch(path, {
    method: 'POST',
    headers: {'Content-Type': 'application/x-www-form-urlencoded'},
    body: new URLSearchParams(params).toString(),
    credentials: 'same-origin',
  }).then(async (response) => {
    let body = {};
    try {
      body = await response.json();
    } catch (e) {
      body = {error: response.status + ' ' + response.statusText};
    }
    if (!response.ok) throw new Error(body.error || response.statusText);
    return body;
  });
}

function scheduleDraw() {
  if (drawPending) return;
  drawPending = true;
  requestAnimationFrame(() => {
    drawPending = false;
    for (const pane of paneList) if (pane.dirty) pane.draw();
  });
}

class Pane {
  constructor(target) {
    this.target = target;
    this.feed = null;
    this.lines = [];
    this.first = 0;       // number of lines[0] since the pane opened
    this.open = false;    // the last line waits for its end
    this.dropped = 0;
    this.held = [];
    this.heldDropped = 0;
    this.paused = false;
    this.matches = null;  // numbers of matching lines while a filter is set
    this.test = null;
    this.mark = null;
    this.follow = true;
    this.unseen = 0;
    this.widest = 0;
    this.state = '';
    this.everFollowed = false;
    this.dirty = true;

    const node = document.getElementById('pane-template').content.firstElementChild.cloneNode(true);
    this.node = node;
    node.dataset.target = target;
    $('.source', node).textContent = target;
    this.stateNode = $('.state', node);
    this.countsNode = $('.counts', node);
    this.reasonNode = $('.reason', node);
    this.body = $('.body', node);
    this.spacer = $('.spacer', node);
    this.rows = $('.rows', node);
    this.jump = $('.jump', node);
    this.filterBox = $('.filter', node);
    this.regexBox = $('.regex-box', node);
    this.pauseButton = $('.pause', node);

    this.filterBox.addEventListener('input', () => this.setFilter());
    this.regexBox.addEventListener('change', () => this.setFilter());
    this.pauseButton.addEventListener('click', () => this.setPaused(!this.paused));
    $('.copy', node).addEventListener('click', () => this.copy());
    $('.close', node).addEventListener('click', () => closePane(this));
    this.jump.addEventListener('click', () => {
      this.follow = true;
      this.dirty = true;
      scheduleDraw();
    });
    this.body.addEventListener('scroll', () => this.onScroll());
    this.setState('connecting', '');
  }

  setState(state, reason) {
    const was = this.state;
    this.state = state;
    this.stateNode.textContent = state;
    this.stateNode.className = 'state state-' + state;
    this.reasonNode.textContent = reason || '';
    this.reasonNode.hidden = state === 'following' || !reason;
    if (was === 'following' && state !== 'following') {
      this.note('connection lost' + (reason ? ': ' + reason.split('\n')[0] : ''));
    }
    if (state === 'following' && was !== 'following' && this.everFollowed) {
      this.note('following again; lines appended while disconnected are not shown');
    }
    if (state === 'following') this.everFollowed = true;
  }

  // A line of the page's own, between the log lines.
  note(text) {
    this.open = false;
    this.add(NoteMark + text);
    this.trim();
    this.touch();
  }

  // Text of one event: lines, the first of which may finish the open one.
  ingest(text) {
    const parts = text.split('\n');
    const ended = parts[parts.length - 1] === '';
    if (ended) parts.pop();
    let start = 0;
    if (this.open && parts.length > 0) {
      this.appendToOpen(parts[0]);
      start = 1;
    }
    for (let i = start; i < parts.length; i++) this.add(parts[i]);
    if (parts.length > 0) this.open = !ended;
    this.trim();
    this.touch();
  }

  add(line) {
    if (line.length > MaxLineChars) line = line.slice(0, MaxLineChars) + ' \u2026';
    if (this.paused) {
      this.held.push(line);
      return;
    }
    this.lines.push(line);
    if (line.length > this.widest) this.widest = line.length;
    if (this.matches && this.matchesLine(line)) this.matches.push(this.first + this.lines.length - 1);
    if (!this.follow) this.unseen++;
  }

  appendToOpen(piece) {
    const list = this.paused && this.held.length > 0 ? this.held : this.lines;
    if (list.length === 0) {
      this.add(piece);
      return;
    }
    let line = list[list.length - 1];
    if (line.length < MaxLineChars) line = (line + piece).slice(0, MaxLineChars + 2);
    list[list.length - 1] = line;
    if (list !== this.lines) return;
    if (line.length > this.widest) this.widest = line.length;
    if (!this.matches) return;
    const number = this.first + this.lines.length - 1;
    const listed = this.matches.length > 0 && this.matches[this.matches.length - 1] === number;
    const matches = this.matchesLine(line);
    if (listed && !matches) this.matches.pop();
    if (!listed && matches) this.matches.push(number);
  }

  // Keeps the bounds: the oldest lines go, and are counted.
  trim() {
    const excessHeld = this.held.length - MaxHeld;
    if (excessHeld > 0) {
      this.held.splice(0, excessHeld);
      this.heldDropped += excessHeld;
    }
    const excess = this.lines.length - MaxLines;
    if (excess <= 0) return;
    this.lines.splice(0, excess);
    this.first += excess;
    this.dropped += excess;
    let shift = excess;
    if (this.matches) {
      let gone = 0;
      while (gone < this.matches.length && this.matches[gone] < this.first) gone++;
      this.matches.splice(0, gone);
      shift = gone;
    }
    // What the reader looks at stays in place while older lines go.
    if (!this.follow) this.body.scrollTop -= shift * rowHeight;
  }

  matchesLine(line) {
    return line.charCodeAt(0) === 0 || this.test.test(line);
  }

  setFilter() {
    const text = this.filterBox.value;
    this.filterBox.classList.remove('invalid');
    this.filterBox.title = '';
    this.test = null;
    this.mark = null;
    this.matches = null;
    if (text !== '') {
      try {
        const pattern = this.regexBox.checked ? text : escapeRegExp(text);
        const flags = this.regexBox.checked ? '' : 'i';
        this.test = new RegExp(pattern, flags);
        this.mark = new RegExp(pattern, flags + 'g');
      } catch (error) {
        this.filterBox.classList.add('invalid');
        this.filterBox.title = error.message;
      }
    }
    if (this.test) {
      this.matches = [];
      for (let i = 0; i < this.lines.length; i++) {
        if (this.matchesLine(this.lines[i])) this.matches.push(this.first + i);
      }
    }
    this.touch();
  }

  setPaused(paused) {
    if (paused === this.paused) return;
    this.paused = paused;
    this.pauseButton.textContent = paused ? 'Resume' : 'Pause';
    this.pauseButton.classList.toggle('paused', paused);
    if (!paused) {
      const held = this.held;
      this.held = [];
      for (const line of held) this.add(line);
      this.trim();
    }
    this.touch();
  }

  // The lines the pane shows (all, or those matching the filter).
  shown() {
    if (!this.matches) return this.lines;
    return this.matches.map((number) => this.lines[number - this.first]);
  }

  copy() {
    const lines = this.shown().filter((line) => line.charCodeAt(0) !== 0);
    const text = lines.join('\n') + '\n';
    const count = lines.length;
    const done = () => this.flash('copied ' + count + ' lines');
    if (navigator.clipboard && window.isSecureContext) {
      navigator.clipboard.writeText(text).then(done, () => this.copyByHand(text, done));
    } else {
      this.copyByHand(text, done);
    }
  }

  copyByHand(text, done) {
    const area = document.createElement('textarea');
    area.value = text;
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.appendChild(area);
    area.select();
    const ok = document.execCommand('copy');
    area.remove();
    if (ok) done();
    else this.flash('the browser refused to copy');
  }

  flash(text) {
    this.flashText = text;
    this.touch();
    setTimeout(() => {
      this.flashText = '';
      this.touch();
    }, 2000);
  }

  onScroll() {
    const atBottom =
      this.body.scrollTop + this.body.clientHeight >= this.body.scrollHeight - rowHeight / 2;
    if (atBottom !== this.follow) {
      this.follow = atBottom;
      if (atBottom) this.unseen = 0;
    }
    this.touch();
  }

  touch() {
    this.dirty = true;
    scheduleDraw();
  }

  countsText() {
    const parts = [];
    const lines = this.lines.length;
    if (this.matches) parts.push(this.matches.length + ' of ' + lines + ' lines match');
    else parts.push(lines + (lines === 1 ? ' line' : ' lines'));
    if (this.dropped) parts.push(this.dropped + ' older dropped');
    if (this.paused) parts.push('paused, ' + this.held.length + ' held');
    if (this.heldDropped) parts.push(this.heldDropped + ' dropped while paused');
    if (this.flashText) parts.push(this.flashText);
    return parts.join(' \u00b7 ');
  }

  // Draws the rows in view only: the pane stays as quick with ten thousand
  // lines as with ten.
  draw() {
    this.dirty = false;
    const shown = this.matches ? this.matches.length : this.lines.length;
    this.spacer.style.height = shown * rowHeight + 'px';
    this.spacer.style.width = Math.min(this.widest, MaxLineChars + 2) + 2 + 'ch';
    if (this.follow) {
      this.body.scrollTop = this.body.scrollHeight;
      this.unseen = 0;
    }
    const top = this.body.scrollTop;
    const from = Math.max(0, Math.floor(top / rowHeight) - Overscan);
    const to = Math.min(shown, Math.ceil((top + this.body.clientHeight) / rowHeight) + Overscan);
    const rows = [];
    for (let i = from; i < to; i++) {
      const line = this.matches ? this.lines[this.matches[i] - this.first] : this.lines[i];
      rows.push(this.row(line));
    }
    this.rows.style.transform = 'translateY(' + from * rowHeight + 'px)';
    this.rows.replaceChildren(...rows);
    this.countsNode.textContent = this.countsText();
    this.jump.hidden = this.follow || this.unseen === 0;
    this.jump.textContent = '\u2193 ' + this.unseen + ' new';
  }

  row(line) {
    const div = document.createElement('div');
    div.className = 'line';
    if (line.charCodeAt(0) === 0) {
      div.classList.add('note');
      div.textContent = '\u2014 ' + line.slice(1) + ' \u2014';
      return div;
    }
    if (!this.mark) {
      div.textContent = line;
      return div;
    }
    this.mark.lastIndex = 0;
    let at = 0;
    let match;
    while ((match = this.mark.exec(line)) !== null) {
      if (match[0].length === 0) {
        this.mark.lastIndex++;
        continue;
      }
      if (match.index > at) div.append(line.slice(at, match.index));
      const mark = document.createElement('mark');
      mark.textContent = match[0];
      div.append(mark);
      at = match.index + match[0].length;
    }
    if (at < line.length) div.append(line.slice(at));
    return div;
  }
}

function saveTargets() {
  const hash = paneList.map((pane) => encodeURIComponent(pane.target)).join(',');
  history.replaceState(null, '', hash ? '#' + hash : location.pathname);
}

function savedTargets() {
  if (location.hash.length < 2) return [];
  return location.hash.slice(1).split(',').map((part) => {
    try {
      return decodeURIComponent(part);
    } catch (e) {
      return '';
    }
  }).filter((target) => target !== '');
}

function paneFor(target) {
  return paneList.find((pane) => pane.target === target);
}

function openPane(target) {
  target = target.trim();
  if (target === '') return;
  const existing = paneFor(target);
  if (existing) {
    existing.node.scrollIntoView({block: 'nearest', inline: 'nearest'});
    existing.filterBox.focus();
    return;
  }
  const pane = new Pane(target);
  paneList.push(pane);
  document.getElementById('panes').appendChild(pane.node);
  document.getElementById('empty').hidden = true;
  saveTargets();
  watch(pane);
}

function watch(pane) {
  pane.feed = null;
  if (streamId === null) return;
  const stream = streamId;
  post('/api/watch', {stream: stream, target: pane.target}).then((reply) => {
    if (stream !== streamId) return;
    if (!paneList.includes(pane)) {
      // Closed while the answer was on its way.
      if (!panesByFeed.has(reply.feed)) {
        post('/api/unwatch', {stream: stream, feed: reply.feed}).catch(() => {});
      }
      return;
    }
    const other = panesByFeed.get(reply.feed);
    if (other && other !== pane) {
      // The same file written another way: one pane is enough.
      closePane(pane, true);
      other.node.scrollIntoView({block: 'nearest', inline: 'nearest'});
      return;
    }
    pane.feed = reply.feed;
    panesByFeed.set(reply.feed, pane);
    for (const event of early.get(reply.feed) || []) deliver(event.type, event.message);
    early.delete(reply.feed);
  }, (error) => {
    if (stream !== streamId) return;
    pane.setState('failed', error.message);
  });
}

function closePane(pane, quietly) {
  const index = paneList.indexOf(pane);
  if (index < 0) return;
  paneList.splice(index, 1);
  pane.node.remove();
  if (pane.feed !== null) {
    panesByFeed.delete(pane.feed);
    if (!quietly && streamId !== null) post('/api/unwatch', {stream: streamId, feed: pane.feed}).catch(() => {});
  }
  document.getElementById('empty').hidden = paneList.length > 0;
  saveTargets();
}

function deliver(type, message) {
  const pane = panesByFeed.get(message.feed);
  if (!pane) {
    const list = early.get(message.feed) || [];
    if (list.length < MaxEarlyEvents) list.push({type: type, message: message});
    early.set(message.feed, list);
    return;
  }
  if (type === 'state') pane.setState(message.state, message.reason);
  else pane.ingest(message.text);
}

function targetOf(host, name) {
  if (host === '') return name.includes(':') ? ':' + name : name;
  return host + ':' + name;
}

function showHost(message) {
  const list = document.getElementById('host-list');
  let item = Array.from(list.children).find((node) => node.dataset.host === message.host);
  if (!item) {
    item = document.createElement('li');
    item.className = 'host';
    item.dataset.host = message.host;
    list.appendChild(item);
  }
  const head = document.createElement('div');
  head.className = 'host-head';
  const name = document.createElement('span');
  name.className = 'host-name';
  name.textContent = message.host === '' ? 'default host' : message.host;
  const address = document.createElement('span');
  address.className = 'host-address';
  address.textContent = message.address;
  const refresh = document.createElement('button');
  refresh.type = 'button';
  refresh.className = 'host-refresh';
  refresh.title = 'List again';
  refresh.textContent = '\u21bb';
  refresh.addEventListener('click', () => {
    post('/api/refresh', {host: message.host}).catch((error) => showNotice(error.message));
  });
  head.append(name, address, refresh);
  const state = document.createElement('div');
  state.className = 'host-state ' + message.state;
  if (message.state === 'ready') {
    state.textContent = message.entries.length === 0 ? 'offers no log files' : '';
  } else {
    state.textContent = message.state + (message.reason ? ': ' + message.reason : '');
  }
  const entries = document.createElement('div');
  entries.className = 'entries';
  for (const entry of message.entries) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'entry';
    button.textContent = entry;
    button.title = 'Follow ' + targetOf(message.host, entry);
    button.addEventListener('click', () => openPane(targetOf(message.host, entry)));
    entries.appendChild(button);
  }
  if (message.more > 0) {
    const more = document.createElement('div');
    more.className = 'host-state';
    more.textContent = 'and ' + message.more + ' more';
    entries.appendChild(more);
  }
  item.replaceChildren(head, state, entries);
}

function showLink(state, text) {
  const link = document.getElementById('link');
  link.className = 'link link-' + state;
  link.textContent = text;
}

function showNotice(text) {
  const notice = document.getElementById('notice');
  notice.textContent = text || '';
  notice.hidden = !text;
}

function connect() {
  source = new EventSource('/events');
  source.addEventListener('open', () => {
    showLink('live', 'live');
    showNotice('');
  });
  source.addEventListener('hello', (event) => {
    const message = JSON.parse(event.data);
    streamId = message.stream;
    panesByFeed.clear();
    early.clear();
    document.getElementById('host-list').replaceChildren();
    if (!hadStream) {
      for (const target of savedTargets().concat(message.targets)) openPane(target);
    } else {
      for (const pane of paneList) {
        pane.note('reconnected to velstra-web; lines in between are not shown');
        watch(pane);
      }
    }
    hadStream = true;
  });
  source.addEventListener('host', (event) => showHost(JSON.parse(event.data)));
  source.addEventListener('state', (event) => deliver('state', JSON.parse(event.data)));
  source.addEventListener('lines', (event) => deliver('lines', JSON.parse(event.data)));
  source.addEventListener('bye', () => {
    streamId = null;
    source.close();
    showLink('lost', 'stopped');
    showNotice('velstra-web has stopped. The panes keep what they show; reload once it runs again.');
    setTimeout(connect, StreamRetryMs);
  });
  source.addEventListener('error', () => {
    streamId = null;
    if (source.readyState === EventSource.CLOSED) {
      // An answer other than a stream: the token is no longer good, or too
      // many pages are open.
      showLink('lost', 'refused');
      showNotice('velstra-web does not accept this page now (restarted with another token, or too ' +
                 'many pages open). Open the address it printed; retrying meanwhile.');
      setTimeout(connect, StreamRetryMs);
    } else {
      showLink('connecting', 'reconnecting');
    }
  });
}

function setLayout(layout) {
  const panes = document.getElementById('panes');
  panes.classList.toggle('side', layout === 'side');
  panes.classList.toggle('stack', layout === 'stack');
  document.getElementById('layout-side').classList.toggle('chosen', layout === 'side');
  document.getElementById('layout-stack').classList.toggle('chosen', layout === 'stack');
  try {
    localStorage.setItem('velstra-web-layout', layout);
  } catch (e) {
    // Storage may be off; the choice then lasts until the page reloads.
  }
  for (const pane of paneList) pane.touch();
}

function measureRow() {
  const probe = document.createElement('div');
  probe.className = 'line';
  probe.textContent = 'x';
  const body = document.createElement('div');
  body.className = 'body';
  body.style.position = 'absolute';
  body.style.visibility = 'hidden';
  body.appendChild(probe);
  document.body.appendChild(body);
  rowHeight = probe.getBoundingClientRect().height || rowHeight;
  body.remove();
}

document.addEventListener('DOMContentLoaded', () => {
  measureRow();
  document.getElementById('open').addEventListener('submit', (event) => {
    event.preventDefault();
    const input = document.getElementById('target');
    openPane(input.value);
    input.value = '';
  });
  document.getElementById('layout-side').addEventListener('click', () => setLayout('side'));
  document.getElementById('layout-stack').addEventListener('click', () => setLayout('stack'));
  let layout = 'side';
  try {
    layout = localStorage.getItem('velstra-web-layout') || 'side';
  } catch (e) {
    // As above.
  }
  setLayout(layout);
  window.addEventListener('resize', () => {
    for (const pane of paneList) pane.touch();
  });
  connect();
});
