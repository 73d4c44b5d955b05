// The page of velstra-web: one event stream from velstra-web carries the
// hosts' catalogues and, for every pane, its feeds' states, lines and
// traffic. A pane follows one file, or the same file on every host of a
// pattern (a fleet pane, "web*:access.log").
'use strict';

// Lines a pane keeps; older ones are dropped and counted.
const MaxLines = 10000;
// Lines a paused pane holds back; older ones are dropped and counted.
const MaxHeld = 50000;
// A longer line is shown cut: nobody reads further, and it would cost the
// page more than a thousand ordinary ones. A line that came whole keeps its
// start; one still growing keeps its newest end.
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
// Between a fleet pane's host and its line; host names never hold it, and
// only the first one in a line is looked for.
const HostMark = '\u001f';
// A pane narrower than this wraps its lines unless told otherwise.
const NarrowPanePx = 720;
// A window narrower than this stacks its panes and hides the host list
// unless told otherwise.
const NarrowWindowPx = 800;
// The seconds a chart shows: velstra-web's window.
const ChartSeconds = 300;
// How long a confirmation (copied) stays.
const FlashMs = 1800;
// Entries of each top list shown.
const TopShown = 10;
// Hosts whose catalogues the page knows: the members a fleet pane can have.
const MaxFleetMembers = 64;

// The series of each kind of file, in their stacking order, and colours.
const SeriesOf = {
  access: ['2xx', '3xx', '4xx', '5xx', 'other'],
  error: ['emerg', 'alert', 'crit', 'error', 'warn', 'notice', 'info', 'debug', 'other'],
  lines: ['lines'],
};
const SeriesColour = {
  '2xx': '#4fb06d', '3xx': '#4b9fd8', '4xx': '#e0b450', '5xx': '#ef5f5f', other: '#6b7686',
  emerg: '#ff3b6b', alert: '#ff5050', crit: '#f0663c', error: '#ef5f5f', warn: '#e0b450',
  notice: '#4b9fd8', info: '#4fb06d', debug: '#6b7686', lines: '#5ec27a',
};
const Levels = new Set(SeriesOf.error);

// As velstra-web recognises them: common and combined (nginx's default),
// and the error logs' stamps with their level.
const AccessLine = /^[^ ]+ (?:[^[]* )?\[[^\]]{0,64}\] "(?:[^"\\]|\\.)*" ([1-5])\d\d(?: |$)/;
const ErrorLine = /^(?:\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d|\[[^\]]{20,64}\]) \[([^\]]{0,64})\]/;

const paneList = [];
// Every member watching a feed, by the feed's number.
const membersByFeed = new Map();
const early = new Map();
const knownHosts = new Set();
let streamId = null;
let hadStream = false;
let source = null;
let rowHeight = 18;
let charWidth = 7.5;
let drawPending = false;
let activePane = null;

function $(selector, root) {
  return (root || document).querySelector(selector);
}

function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

function globRegExp(glob) {
  return new RegExp('^' + glob.split('').map((c) => c === '*' ? '.*' : c === '?' ? '.' : escapeRegExp(c)).join('') + '$');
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
    // Charts first: one that appears makes the lines' box smaller.
    for (const pane of paneList) if (pane.chartDirty) pane.drawChart();
    for (const pane of paneList) if (pane.dirty) pane.draw();
  });
}

function number(n) {
  return n.toLocaleString('en-US');
}

// A line too long to show whole: what is kept, and how many characters
// were left out before and after it.
class CutLine extends String {
  constructor(text, before, after) {
    super(text);
    this.before = before;
    this.after = after;
  }
}

// A line as a pane keeps it; growing is true while it waits for its end.
function keptLine(text, growing) {
  if (text.length <= MaxLineChars) return text;
  if (growing) return new CutLine(text.slice(-MaxLineChars), text.length - MaxLineChars, 0);
  return new CutLine(text.slice(0, MaxLineChars), 0, text.length - MaxLineChars);
}

// The class of a line in a file of the kind: what the chart counts it as.
function classOf(text, kind) {
  if (kind === 'access') {
    const match = AccessLine.exec(text);
    return match && match[1] !== '1' ? match[1] + 'xx' : 'other';
  }
  if (kind === 'error') {
    const match = ErrorLine.exec(text);
    if (!match) return 'other';
    const level = match[1].slice(match[1].lastIndexOf(':') + 1);
    if (Levels.has(level) && level !== 'other') return level;
    return /^trace[1-8]$/.test(level) ? 'debug' : 'other';
  }
  return 'lines';
}

// A glob of hosts before the file's name: "web*:access.log".
function isFleet(target) {
  const colon = target.indexOf(':');
  return colon > 0 && /[*?]/.test(target.slice(0, colon));
}

class Pane {
  constructor(target) {
    this.target = target;
    this.fleet = isFleet(target);
    this.members = [];
    this.lines = [];
    this.first = 0;       // number of lines[0] since the pane opened
    this.open = false;    // the last line waits for its end
    this.dropped = 0;
    this.held = [];
    this.heldDropped = 0;
    this.heldBase = 0;    // number of held[0] among the lines ever held
    this.paused = false;
    this.matches = null;  // numbers of matching lines while a filter is set
    this.test = null;
    this.mark = null;
    this.only = null;     // the chart's class the lines are filtered to
    this.kind = 'lines';
    this.follow = true;
    this.followedTop = 0;
    this.unseen = 0;
    this.widest = 0;
    this.hostWidth = 0;
    this.wrap = null;     // null: as the pane's width says
    this.state = '';
    this.everFollowed = false;
    this.dirty = true;
    this.chartDirty = false;
    this.hover = null;

    const node = document.getElementById('pane-template').content.firstElementChild.cloneNode(true);
    this.node = node;
    node.dataset.target = target;
    node.classList.toggle('fleet', this.fleet);
    $('.source', node).textContent = target;
    $('.source', node).title = target;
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
    this.wrapButton = $('.wrap', node);
    this.toast = $('.toast', node);
    this.chart = $('.chart', node);
    this.canvas = $('.spark', node);
    this.legend = $('.legend', node);
    this.tip = $('.tip', node);
    this.tops = $('.tops', node);

    this.filterBox.addEventListener('input', () => this.setFilter());
    this.filterBox.addEventListener('keydown', (event) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      event.stopPropagation();
      this.clearFilters();
      this.filterBox.blur();
    });
    this.regexBox.addEventListener('change', () => this.setFilter());
    this.pauseButton.addEventListener('click', () => this.setPaused(!this.paused));
    this.wrapButton.addEventListener('click', () => {
      // Back to what the width says when the choice agrees with it.
      const wrap = !this.wrapped();
      this.wrap = wrap === this.narrow() ? null : wrap;
      this.touch();
    });
    $('.copy', node).addEventListener('click', () => this.copy());
    $('.close', node).addEventListener('click', () => closePane(this));
    this.jump.addEventListener('click', () => {
      this.follow = true;
      this.dirty = true;
      scheduleDraw();
    });
    this.body.addEventListener('scroll', () => this.onScroll());
    node.addEventListener('pointerdown', () => { activePane = this; });
    node.addEventListener('focusin', () => { activePane = this; });
    this.canvas.addEventListener('mousemove', (event) => {
      const box = this.canvas.getBoundingClientRect();
      this.hover = {x: event.clientX - box.left};
      this.chartDirty = true;
      scheduleDraw();
    });
    this.canvas.addEventListener('mouseleave', () => {
      this.hover = null;
      this.chartDirty = true;
      scheduleDraw();
    });
    this.setState('connecting', '');
  }

  // The pane's feeds: one file, or that file on every known host of the
  // pattern (hosts listed later join).
  addMembers() {
    if (!this.fleet) {
      if (this.members.length === 0) this.members.push(this.member(null, this.target));
      return [this.members[0]];
    }
    const colon = this.target.indexOf(':');
    const pattern = globRegExp(this.target.slice(0, colon));
    const name = this.target.slice(colon + 1);
    const added = [];
    for (const host of Array.from(knownHosts).sort()) {
      if (this.members.length >= MaxFleetMembers) break;
      if (!pattern.test(host) || this.members.some((m) => m.host === host)) continue;
      const member = this.member(host, host + ':' + name);
      this.members.push(member);
      this.hostWidth = Math.max(this.hostWidth, host.length);
      added.push(member);
    }
    if (added.length) this.showState();
    return added;
  }

  member(host, target) {
    return {pane: this, host, target, feed: null, state: 'connecting', reason: '',
            stats: null, open: false, partial: '', partialCut: 0, row: -1, rowHeld: false};
  }

  // A member's state; a fleet pane shows how many of its hosts follow.
  memberState(member, state, reason) {
    const was = member.state;
    member.state = state;
    member.reason = reason || '';
    const who = member.host ? member.host + ': ' : '';
    if (was === 'following' && state !== 'following') {
      if (member.host) this.endRow(member);
      this.note(who + 'connection lost' + (reason ? ': ' + reason.split('\n')[0] : ''));
    }
    if (state === 'following' && was !== 'following' && member.everFollowed) {
      this.note(who + 'following again; lines appended while disconnected are not shown');
    }
    if (state === 'following') member.everFollowed = true;
    this.showState();
  }

  showState() {
    let state = this.members.length ? this.members[0].state : 'connecting';
    let reason = this.members.length ? this.members[0].reason : '';
    let text = state;
    if (this.fleet) {
      const following = this.members.filter((m) => m.state === 'following').length;
      const order = ['refused', 'failed', 'reconnecting', 'connecting', 'following'];
      state = this.members.length === 0 ? 'connecting' : order.find((s) => this.members.some((m) => m.state === s));
      text = this.members.length === 0 ? 'no host matches' :
        following === this.members.length ? 'following' : following + ' of ' + this.members.length + ' following';
      reason = this.members.filter((m) => m.reason && m.state !== 'following')
        .map((m) => m.host + ': ' + m.reason).join('\n');
    }
    this.setState(state, reason, text);
  }

  setState(state, reason, text) {
    this.state = state;
    this.stateNode.textContent = text || state;
    this.stateNode.title = (text || state) + (reason ? ': ' + reason : '');
    this.stateNode.className = 'state state-' + state;
    this.reasonNode.textContent = reason || '';
    this.reasonNode.hidden = state === 'following' || !reason;
  }

  // A line of the page's own, between the log lines.
  note(text) {
    this.open = false;
    this.add(NoteMark + text);
    this.trim();
    this.touch();
  }

  // Text of one event of a member: lines, the first of which may finish
  // the open one.
  ingest(member, text) {
    const parts = text.split('\n');
    const ended = parts[parts.length - 1] === '';
    if (ended) parts.pop();
    if (member.host) {
      this.ingestFleet(member, parts, ended);
    } else {
      let start = 0;
      if (this.open && parts.length > 0) {
        this.appendToOpen(parts[0], parts.length > 1 || ended);
        start = 1;
      }
      for (let i = start; i < parts.length; i++) this.add(keptLine(parts[i], i === parts.length - 1 && !ended));
      if (parts.length > 0) this.open = !ended;
    }
    this.trim();
    this.touch();
  }

  // A fleet pane keeps each host's lines apart: a host's line that has not
  // ended grows in its own row, where it started (its newest end kept, as
  // in a single pane), while other hosts' lines come after it.
  ingestFleet(member, parts, ended) {
    for (let i = 0; i < parts.length; i++) {
      const growing = i === parts.length - 1 && !ended;
      const continued = i === 0 && member.open;
      let text = parts[i];
      let line;
      if (growing || continued) {
        let before = continued ? member.partialCut : 0;
        if (continued) text = member.partial + text;
        if (text.length > MaxLineChars) {
          before += text.length - MaxLineChars;
          text = text.slice(-MaxLineChars);
        }
        line = this.hosted(member, text, before, 0);
        member.partial = growing ? text : '';
        member.partialCut = growing ? before : 0;
      } else {
        const kept = keptLine(text, false);
        line = this.hosted(member, String(kept), 0, kept instanceof CutLine ? kept.after : 0);
      }
      if (!continued) member.row = -1;
      this.placeRow(member, line);
      member.open = growing;
      if (!growing) member.row = -1;
    }
  }

  hosted(member, text, before, after) {
    const prefixed = member.host + HostMark + text;
    return before || after ? new CutLine(prefixed, before, after) : prefixed;
  }

  // A member's line goes where its row is while the pane still keeps it,
  // else it is added as a new row.
  placeRow(member, line) {
    const list = member.rowHeld ? this.held : this.lines;
    const at = member.row - (member.rowHeld ? this.heldBase : this.first);
    if (member.row >= 0 && at >= 0 && at < list.length) {
      list[at] = line;
      if (list === this.lines) this.relisted(member.row, line);
      return;
    }
    this.add(line);
    member.rowHeld = this.paused;
    member.row = this.paused ? this.heldBase + this.held.length - 1 : this.first + this.lines.length - 1;
  }

  // A kept line changed: its width, and whether the filter lists it.
  relisted(number, line) {
    if (line.length > this.widest) this.widest = line.length;
    if (!this.matches) return;
    const index = upperBound(this.matches, number - 1);
    const listed = index < this.matches.length && this.matches[index] === number;
    const matches = this.matchesLine(line);
    if (listed && !matches) this.matches.splice(index, 1);
    if (!listed && matches) this.matches.splice(index, 0, number);
  }

  // The member's line ends as it is (its connection was lost).
  endRow(member) {
    member.open = false;
    member.partial = '';
    member.partialCut = 0;
    member.row = -1;
  }

  add(line) {
    if (this.paused) {
      this.held.push(line);
      return;
    }
    this.lines.push(line);
    if (line.length > this.widest) this.widest = line.length;
    if (this.matches && this.matchesLine(line)) this.matches.push(this.first + this.lines.length - 1);
    if (!this.follow) this.unseen++;
  }

  appendToOpen(piece, ends) {
    const list = this.paused && this.held.length > 0 ? this.held : this.lines;
    if (list.length === 0 || list[list.length - 1].charCodeAt(0) === 0) {
      this.add(keptLine(piece, !ends));
      return;
    }
    const previous = list[list.length - 1];
    let before = previous instanceof CutLine ? previous.before + previous.after : 0;
    let text = String(previous) + piece;
    if (text.length > MaxLineChars) {
      before += text.length - MaxLineChars;
      text = text.slice(-MaxLineChars);
    }
    const line = before ? new CutLine(text, before, 0) : text;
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
      this.heldBase += excessHeld;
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
    if (!this.follow && !this.wrapped()) this.body.scrollTop -= shift * rowHeight;
  }

  // A line as the reader sees it: its host, and its text.
  split(line) {
    const text = String(line);
    if (!this.fleet) return {host: null, text};
    const at = text.indexOf(HostMark);
    return at < 0 ? {host: null, text} : {host: text.slice(0, at), text: text.slice(at + 1)};
  }

  matchesLine(line) {
    if (line.charCodeAt(0) === 0) return true;
    const {host, text} = this.split(line);
    if (this.only && classOf(text, this.kind) !== this.only) return false;
    return !this.test || this.test.test(text) || (host !== null && this.test.test(host));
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
    if (this.test || this.only) {
      this.matches = [];
      for (let i = 0; i < this.lines.length; i++) {
        if (this.matchesLine(this.lines[i])) this.matches.push(this.first + i);
      }
    }
    this.chartDirty = true;
    this.touch();
  }

  // The lines of one class of the chart only; null shows every class.
  setOnly(name) {
    this.only = name;
    this.setFilter();
  }

  clearFilters() {
    this.filterBox.value = '';
    this.only = null;
    this.setFilter();
  }

  setPaused(paused) {
    if (paused === this.paused) return;
    this.paused = paused;
    $('.label', this.pauseButton).textContent = paused ? 'Resume' : 'Pause';
    $('.icon', this.pauseButton).textContent = paused ? '\u25b6' : '\u275a\u275a';
    this.pauseButton.classList.toggle('paused', paused);
    if (!paused) {
      const held = this.held;
      // A row growing among the held lines moves with them.
      for (const member of this.members) {
        if (!member.rowHeld) continue;
        member.rowHeld = false;
        const at = member.row - this.heldBase;
        member.row = at >= 0 ? this.first + this.lines.length + at : -1;
      }
      this.heldBase += held.length;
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
    const lines = this.shown().filter((line) => line.charCodeAt(0) !== 0).map((line) => {
      const {host, text} = this.split(line);
      return host === null ? text : host + ' ' + text;
    });
    const text = lines.join('\n') + '\n';
    const count = lines.length;
    const done = () => this.flash('copied ' + number(count) + (count === 1 ? ' line' : ' lines'));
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
    else this.flash('the browser refused to copy', true);
  }

  // A short confirmation over the pane, and in its counts.
  flash(text, bad) {
    this.flashText = text;
    this.toast.textContent = text;
    this.toast.classList.toggle('bad', !!bad);
    this.toast.hidden = false;
    clearTimeout(this.flashTimer);
    this.flashTimer = setTimeout(() => {
      this.flashText = '';
      this.toast.hidden = true;
      this.touch();
    }, FlashMs);
    this.touch();
  }

  onScroll() {
    // The box shrank under a following pane (a chart appeared, the window
    // changed): the reader did not scroll, the pane goes on following.
    if (this.follow && Math.abs(this.body.scrollTop - this.followedTop) < 1) {
      this.touch();
      return;
    }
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

  narrow() {
    return this.body.clientWidth < NarrowPanePx;
  }

  wrapped() {
    return this.wrap === null ? this.narrow() : this.wrap;
  }

  countsText() {
    const parts = [];
    const lines = this.lines.length;
    if (this.matches) parts.push(number(this.matches.length) + ' of ' + number(lines) + ' lines match');
    else parts.push(number(lines) + (lines === 1 ? ' line' : ' lines'));
    if (this.only) parts.push('only ' + this.only);
    if (this.dropped) parts.push(number(this.dropped) + ' older dropped');
    if (this.paused) parts.push('paused, ' + this.held.length + ' held');
    if (this.heldDropped) parts.push(this.heldDropped + ' dropped while paused');
    if (this.flashText) parts.push(this.flashText);
    return parts.join(' \u00b7 ');
  }

  // The rows a line takes when wrapped at cols characters.
  rowsOf(line, cols) {
    let length = line.length + (line instanceof CutLine ? 24 : 0);
    if (this.fleet) length += this.hostWidth + 1;
    return Math.max(1, Math.ceil(length / cols));
  }

  // Draws the rows in view only: the pane stays as quick with ten thousand
  // lines as with ten.
  draw() {
    this.dirty = false;
    const shown = this.matches ? this.matches.length : this.lines.length;
    const lineAt = (i) => this.matches ? this.lines[this.matches[i] - this.first] : this.lines[i];
    const wrap = this.wrapped();
    this.node.classList.toggle('wrapped', wrap);
    this.wrapButton.classList.toggle('chosen', wrap);
    this.wrapButton.setAttribute('aria-pressed', String(wrap));
    // Wrapped, a line's rows follow from its length (the font has one
    // width); offsets[i] is the first row of the i-th line shown.
    let offsets = null;
    let total = shown;
    if (wrap) {
      const cols = Math.max(8, Math.floor((this.body.clientWidth - 16) / charWidth));
      offsets = new Uint32Array(shown + 1);
      for (let i = 0; i < shown; i++) offsets[i + 1] = offsets[i] + this.rowsOf(lineAt(i), cols);
      total = offsets[shown];
      this.spacer.style.width = '1px';
    } else {
      const extra = this.fleet ? this.hostWidth + 1 : 0;
      this.spacer.style.width = Math.min(this.widest, MaxLineChars + 2) + extra + 6 + 'ch';
    }
    this.spacer.style.height = total * rowHeight + 'px';
    // The rows drawn last still reach as far down as they did, and the
    // browser counts them in the box's height until they are replaced: the
    // end is the spacer's, or a shorter list (a filter just typed) would be
    // drawn from its old place, empty, and only a frame later where it is.
    const end = Math.max(0, total * rowHeight - this.body.clientHeight);
    if (this.follow) {
      this.body.scrollTop = end;
      this.followedTop = this.body.scrollTop;
      this.unseen = 0;
    }
    const top = Math.min(this.body.scrollTop, end);
    const firstRow = Math.max(0, Math.floor(top / rowHeight) - Overscan);
    const lastRow = Math.ceil((top + this.body.clientHeight) / rowHeight) + Overscan;
    let from = firstRow;
    let to = Math.min(shown, lastRow);
    if (wrap) {
      from = upperBound(offsets, firstRow) - 1;
      to = Math.min(shown, upperBound(offsets, lastRow));
      from = Math.max(0, Math.min(from, shown));
    }
    const rows = [];
    for (let i = from; i < to; i++) {
      const row = this.row(lineAt(i));
      if (wrap) row.style.height = (offsets[i + 1] - offsets[i]) * rowHeight + 'px';
      rows.push(row);
    }
    this.rows.style.transform = 'translateY(' + (wrap ? offsets[from] : from) * rowHeight + 'px)';
    this.rows.replaceChildren(...rows);
    this.countsNode.textContent = this.countsText();
    this.countsNode.title = this.countsNode.textContent;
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
    const {host, text} = this.split(line);
    if (host !== null) {
      const span = document.createElement('span');
      span.className = 'host-column';
      span.textContent = host.padEnd(this.hostWidth) + ' ';
      div.append(span);
    }
    if (line instanceof CutLine && line.before) div.append(this.cutMark(line, '\u22ef ' + number(line.before) + ' earlier characters not shown \u22ef '));
    this.marked(div, text);
    if (line instanceof CutLine && line.after) div.append(this.cutMark(line, ' \u22ef ' + number(line.after) + ' more characters'));
    return div;
  }

  cutMark(line, text) {
    const span = document.createElement('span');
    span.className = 'cut';
    span.textContent = text;
    span.title = 'This line has ' + number(line.before + line.length + line.after) +
                 ' characters; ' + number(MaxLineChars) + ' are shown';
    return span;
  }

  marked(div, line) {
    if (!this.mark) {
      div.append(line);
      return;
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
  }

  // The members' pictures added up, aligned on their last second.
  traffic() {
    const pictures = this.members.filter((m) => m.stats).map((m) => ({host: m.host, stats: m.stats}));
    if (pictures.length === 0) return null;
    let kind = 'lines';
    for (const p of pictures) if (p.stats.kind !== 'lines') { kind = p.stats.kind; break; }
    const at = Math.max(...pictures.map((p) => p.stats.at));
    const seconds = Math.min(ChartSeconds, Math.max(...pictures.map((p) => p.stats.seconds + at - p.stats.at)));
    const names = SeriesOf[kind];
    const series = {};
    const totals = {};
    for (const name of names) {
      series[name] = new Float64Array(seconds);
      totals[name] = 0;
    }
    const hosts = [];
    const paths = new Map();
    const clients = new Map();
    for (const p of pictures) {
      const perSecond = new Float64Array(seconds);
      const shift = at - p.stats.at;
      for (const [name, values] of Object.entries(p.stats.series)) {
        const into = names.includes(name) ? name : names[names.length - 1];
        const offset = seconds - shift - values.length;
        for (let i = 0; i < values.length; i++) {
          if (offset + i < 0 || offset + i >= seconds) continue;
          series[into][offset + i] += values[i];
          perSecond[offset + i] += values[i];
        }
      }
      for (const [name, total] of Object.entries(p.stats.totals)) {
        const into = names.includes(name) ? name : names[names.length - 1];
        totals[into] += total;
      }
      for (const [key, count] of p.stats.paths || []) paths.set(key, (paths.get(key) || 0) + count);
      for (const [key, count] of p.stats.clients || []) clients.set(key, (clients.get(key) || 0) + count);
      if (p.host) hosts.push({host: p.host, perSecond});
    }
    const top = (map) => Array.from(map).sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : 1)).slice(0, TopShown);
    return {kind, at, seconds, names, series, totals, hosts, paths: top(paths), clients: top(clients)};
  }

  drawChart() {
    this.chartDirty = false;
    const picture = this.traffic();
    // A file never followed has nothing to draw yet.
    const quiet = picture && !Object.values(picture.totals).some((n) => n > 0) &&
                  !this.members.some((m) => m.state === 'following');
    this.chart.hidden = !picture || quiet;
    if (this.chart.hidden) return;
    if (picture.kind !== this.kind) {
      this.kind = picture.kind;
      if (this.only) this.setOnly(null);
    }
    this.chart.dataset.kind = picture.kind;
    const {seconds, names, series, totals} = picture;
    const sums = new Float64Array(seconds);
    for (const name of names) for (let i = 0; i < seconds; i++) sums[i] += series[name][i];
    this.drawLegend(picture, sums);
    this.drawTops(picture);

    const canvas = this.canvas;
    const ratio = window.devicePixelRatio || 1;
    const width = canvas.clientWidth;
    const height = canvas.clientHeight;
    if (width === 0 || height === 0) return;
    if (canvas.width !== Math.round(width * ratio)) canvas.width = Math.round(width * ratio);
    if (canvas.height !== Math.round(height * ratio)) canvas.height = Math.round(height * ratio);
    const g = canvas.getContext('2d');
    g.setTransform(ratio, 0, 0, ratio, 0, 0);
    g.clearRect(0, 0, width, height);
    const top = 12;
    const plot = height - top - 1;
    // Each second at least two pixels wide (a narrow chart shows fewer),
    // and a minute at least while the window fills.
    const span = Math.max(10, Math.min(ChartSeconds, Math.floor(width / 2), Math.max(60, seconds)));
    const slot = width / span;
    let highest = 1;
    for (let i = Math.max(0, seconds - span); i < seconds; i++) highest = Math.max(highest, sums[i]);
    const peak = niceCeiling(highest);
    g.strokeStyle = 'rgba(139,150,165,0.25)';
    g.lineWidth = 1;
    g.beginPath();
    g.moveTo(0, top + 0.5);
    g.lineTo(width, top + 0.5);
    g.moveTo(0, top + plot / 2 + 0.5);
    g.lineTo(width, top + plot / 2 + 0.5);
    g.stroke();
    g.fillStyle = '#8b96a5';
    g.font = '10px system-ui, sans-serif';
    g.textBaseline = 'top';
    g.fillText(number(peak) + '/s', 2, 0);
    g.textAlign = 'right';
    g.fillText(span >= 120 ? Math.round(span / 60) + ' min' : span + ' s', width - 2, 0);
    g.textAlign = 'left';
    for (let i = Math.max(0, seconds - span); i < seconds; i++) {
      const x = width - (seconds - i) * slot;
      let y = top + plot;
      for (const name of names) {
        const value = series[name][i];
        if (!value) continue;
        const h = value / peak * plot;
        g.fillStyle = SeriesColour[name];
        if (this.only && this.only !== name) g.globalAlpha = 0.3;
        g.fillRect(x, y - h, Math.max(1, slot - (slot > 3 ? 1 : 0)), h);
        g.globalAlpha = 1;
        y -= h;
      }
    }
    this.tip.hidden = true;
    if (!this.hover) return;
    const index = seconds - Math.ceil((width - this.hover.x) / slot);
    if (index < 0 || index >= seconds || index < seconds - span) return;
    const x = width - (seconds - index) * slot + slot / 2;
    g.strokeStyle = '#d5dbe3';
    g.beginPath();
    g.moveTo(Math.round(x) + 0.5, top);
    g.lineTo(Math.round(x) + 0.5, top + plot);
    g.stroke();
    const when = new Date((picture.at - (seconds - 1 - index)) * 1000);
    const rows = [when.toTimeString().slice(0, 8) + '  ' + number(sums[index]) + '/s'];
    for (const name of names) if (series[name][index]) rows.push(name + ' ' + number(series[name][index]));
    for (const h of picture.hosts) rows.push(h.host + ' ' + number(h.perSecond[index]));
    this.tip.textContent = rows.join('\n');
    this.tip.hidden = false;
    // Beside the cursor, on the side with room.
    const tipWidth = this.tip.offsetWidth;
    const left = x + 10 + tipWidth <= width ? x + 10 : Math.max(0, x - 10 - tipWidth);
    this.tip.style.left = left + 'px';
  }

  drawLegend(picture, sums) {
    const {kind, names, totals, seconds} = picture;
    const items = [];
    const rate = document.createElement('span');
    rate.className = 'rate';
    rate.textContent = number(seconds ? sums[seconds - 1] : 0) + '/s';
    rate.title = kind === 'access' ? 'Requests in the last second' : 'Lines in the last second';
    items.push(rate);
    if (kind === 'access') {
      let requests = 0;
      for (const name of ['2xx', '3xx', '4xx', '5xx']) requests += totals[name];
      const share = document.createElement('span');
      share.className = 'share' + (totals['5xx'] ? ' bad' : '');
      share.textContent = (requests ? (100 * totals['5xx'] / requests).toFixed(1) : '0.0') + '% 5xx';
      share.title = 'Share of server errors among the requests of the last ' + Math.round(ChartSeconds / 60) + ' minutes';
      items.push(share);
    }
    for (const name of names) {
      if (kind !== 'lines' && !totals[name] && (name === 'other' || kind === 'error') && this.only !== name) continue;
      const chip = document.createElement('button');
      chip.type = 'button';
      chip.className = 'chip' + (this.only === name ? ' chosen' : '') + (totals[name] ? '' : ' none');
      chip.dataset.class = name;
      chip.style.setProperty('--chip', SeriesColour[name]);
      const label = document.createElement('span');
      label.textContent = name;
      const count = document.createElement('span');
      count.className = 'n';
      count.textContent = number(totals[name]);
      chip.append(label, count);
      chip.title = this.only === name ? 'Show every line again' : 'Show only the ' + name + ' lines';
      if (kind !== 'lines') chip.addEventListener('click', () => this.setOnly(this.only === name ? null : name));
      items.push(chip);
    }
    this.legend.replaceChildren(...items);
  }

  drawTops(picture) {
    const lists = [];
    for (const [title, entries] of [['paths', picture.paths], ['clients', picture.clients]]) {
      if (entries.length === 0) continue;
      const list = document.createElement('ol');
      list.className = 'toplist toplist-' + title;
      const head = document.createElement('li');
      head.className = 'toplist-head';
      head.textContent = 'top ' + title;
      list.append(head);
      for (const [key, count] of entries) {
        const item = document.createElement('li');
        const name = document.createElement('span');
        name.className = 'key';
        name.textContent = key;
        name.title = key;
        const n = document.createElement('span');
        n.className = 'n';
        n.textContent = number(count);
        item.append(name, n);
        list.append(item);
      }
      lists.push(list);
    }
    this.tops.replaceChildren(...lists);
    this.tops.hidden = lists.length === 0;
  }
}

// The first index whose value is greater than value, in a sorted array.
function upperBound(values, value) {
  let low = 0;
  let high = values.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (values[middle] <= value) low = middle + 1;
    else high = middle;
  }
  return low;
}

// A round top for a chart's scale: 1, 2 or 5 times a power of ten.
function niceCeiling(value) {
  const power = Math.pow(10, Math.floor(Math.log10(value)));
  for (const step of [1, 2, 5, 10]) if (value <= step * power) return step * power;
  return 10 * power;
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
  if (!activePane) activePane = pane;
  document.getElementById('panes').appendChild(pane.node);
  document.getElementById('empty').hidden = true;
  saveTargets();
  watch(pane, pane.addMembers());
  pane.showState();
}

function watch(pane, members) {
  for (const member of members) {
    member.feed = null;
    if (streamId !== null) watchMember(member);
  }
}

function watchMember(member) {
  const pane = member.pane;
  const stream = streamId;
  post('/api/watch', {stream: stream, target: member.target}).then((reply) => {
    if (stream !== streamId) return;
    if (!paneList.includes(pane)) {
      // Closed while the answer was on its way.
      if (!membersByFeed.has(reply.feed)) {
        post('/api/unwatch', {stream: stream, feed: reply.feed}).catch(() => {});
      }
      return;
    }
    const others = membersByFeed.get(reply.feed) || [];
    const other = others.find((m) => !m.pane.fleet && m.pane !== pane);
    if (!pane.fleet && other) {
      // The same file written another way: one pane is enough.
      closePane(pane, true);
      other.pane.node.scrollIntoView({block: 'nearest', inline: 'nearest'});
      return;
    }
    member.feed = reply.feed;
    membersByFeed.set(reply.feed, others.concat([member]));
    // The feed's state and picture may have come before the answer, for
    // the pane that already watched it.
    if (others.length) {
      member.stats = others[0].stats;
      pane.memberState(member, others[0].state, others[0].reason);
      pane.chartDirty = true;
    }
    for (const event of early.get(reply.feed) || []) deliver(event.type, event.message);
    early.delete(reply.feed);
  }, (error) => {
    if (stream !== streamId) return;
    pane.memberState(member, 'failed', error.message);
  });
}

function closePane(pane, quietly) {
  const index = paneList.indexOf(pane);
  if (index < 0) return;
  paneList.splice(index, 1);
  pane.node.remove();
  if (activePane === pane) activePane = paneList[0] || null;
  for (const member of pane.members) {
    if (member.feed === null) continue;
    const rest = (membersByFeed.get(member.feed) || []).filter((m) => m !== member);
    if (rest.length) {
      membersByFeed.set(member.feed, rest);
      continue;
    }
    membersByFeed.delete(member.feed);
    if (!quietly && streamId !== null) post('/api/unwatch', {stream: streamId, feed: member.feed}).catch(() => {});
  }
  document.getElementById('empty').hidden = paneList.length > 0;
  saveTargets();
}

function deliver(type, message) {
  const members = membersByFeed.get(message.feed);
  if (!members) {
    const list = early.get(message.feed) || [];
    if (list.length < MaxEarlyEvents) list.push({type: type, message: message});
    early.set(message.feed, list);
    return;
  }
  for (const member of members) {
    const pane = member.pane;
    if (type === 'state') {
      pane.memberState(member, message.state, message.reason);
    } else if (type === 'stats') {
      member.stats = message;
      pane.chartDirty = true;
      scheduleDraw();
    } else {
      pane.ingest(member, message.text);
    }
  }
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
  if (message.host !== '' && !knownHosts.has(message.host)) {
    knownHosts.add(message.host);
    // A fleet pane takes in a host of its pattern as soon as it is known.
    for (const pane of paneList) if (pane.fleet) watch(pane, pane.addMembers());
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
    membersByFeed.clear();
    early.clear();
    document.getElementById('host-list').replaceChildren();
    if (!hadStream) {
      for (const target of savedTargets().concat(message.targets)) openPane(target);
    } else {
      for (const pane of paneList) {
        pane.note('reconnected to velstra-web; lines in between are not shown');
        watch(pane, pane.members);
      }
    }
    hadStream = true;
  });
  source.addEventListener('host', (event) => showHost(JSON.parse(event.data)));
  source.addEventListener('state', (event) => deliver('state', JSON.parse(event.data)));
  source.addEventListener('lines', (event) => deliver('lines', JSON.parse(event.data)));
  source.addEventListener('stats', (event) => deliver('stats', JSON.parse(event.data)));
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

function stored(name) {
  try {
    return localStorage.getItem(name);
  } catch (e) {
    // Storage may be off; choices then last until the page reloads.
    return null;
  }
}

function store(name, value) {
  try {
    localStorage.setItem(name, value);
  } catch (e) {
    // As above.
  }
}

function narrowWindow() {
  return window.innerWidth < NarrowWindowPx;
}

// The layout chosen, or as the window's width says (stacked when narrow).
function showLayout() {
  const layout = stored('velstra-web-layout') || (narrowWindow() ? 'stack' : 'side');
  const panes = document.getElementById('panes');
  panes.classList.toggle('side', layout === 'side');
  panes.classList.toggle('stack', layout === 'stack');
  document.getElementById('layout-side').classList.toggle('chosen', layout === 'side');
  document.getElementById('layout-stack').classList.toggle('chosen', layout === 'stack');
  for (const pane of paneList) {
    pane.chartDirty = true;
    pane.touch();
  }
}

// The host list, shown or folded away; folded by default when narrow.
function showHosts() {
  const choice = stored('velstra-web-hosts');
  const shown = choice ? choice === 'shown' : !narrowWindow();
  document.getElementById('main').classList.toggle('hosts-folded', !shown);
  const toggle = document.getElementById('hosts-toggle');
  toggle.classList.toggle('chosen', shown);
  toggle.setAttribute('aria-expanded', String(shown));
  for (const pane of paneList) {
    pane.chartDirty = true;
    pane.touch();
  }
}

// "/" to the filter, space pauses, Esc clears: in the pane last used.
function onKey(event) {
  if (event.ctrlKey || event.metaKey || event.altKey) return;
  const target = event.target;
  const typing = target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement;
  const pane = paneList.includes(activePane) ? activePane : paneList[0];
  if (!pane) return;
  if (event.key === 'Escape') {
    if (target instanceof HTMLInputElement && target.id === 'target') return;
    pane.clearFilters();
    if (typing) target.blur();
    return;
  }
  if (typing || target instanceof HTMLButtonElement || target instanceof HTMLSelectElement) return;
  if (event.key === '/') {
    event.preventDefault();
    pane.filterBox.focus();
    pane.filterBox.select();
  } else if (event.key === ' ') {
    event.preventDefault();
    pane.setPaused(!pane.paused);
  }
}

function measureRow() {
  const probe = document.createElement('div');
  probe.className = 'line';
  const text = document.createElement('span');
  text.textContent = 'x'.repeat(100);
  probe.appendChild(text);
  const body = document.createElement('div');
  body.className = 'body';
  body.style.position = 'absolute';
  body.style.visibility = 'hidden';
  body.appendChild(probe);
  document.body.appendChild(body);
  rowHeight = probe.getBoundingClientRect().height || rowHeight;
  charWidth = text.getBoundingClientRect().width / 100 || charWidth;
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
  for (const layout of ['side', 'stack']) {
    document.getElementById('layout-' + layout).addEventListener('click', () => {
      store('velstra-web-layout', layout);
      showLayout();
    });
  }
  document.getElementById('hosts-toggle').addEventListener('click', () => {
    const folded = document.getElementById('main').classList.contains('hosts-folded');
    store('velstra-web-hosts', folded ? 'shown' : 'folded');
    showHosts();
  });
  showLayout();
  showHosts();
  window.addEventListener('resize', () => {
    showLayout();
    showHosts();
  });
  document.addEventListener('keydown', onKey);
  connect();
});
