// velstra-web's page as a reader uses it, in headless Chromium against real
// daemons: the traffic chart against lines of known status, a click on a
// class, long lines wrapped and not, a line without an end growing, a fleet
// pane opened by velstra-web's command line, the keys, and the page in a
// 600 px window. Called by WebBrowserTest
// with one JSON argument:
//   {url, hosts: {name: directory}, screenshot: path}
// Prints one line per check; exits 1 on a failure.
import {appendFileSync} from 'node:fs';

import {runInBrowser} from './cdp.mjs';

// Bounds of the waits: a line's way from its file to the page (the daemon
// looks once a second), and a page load or a connection.
const DeliveryMs = 5000;
const PageWaitMs = 15000;

const config = JSON.parse(process.argv[2]);
let sequence = 0;

function check(condition, text) {
  if (!condition) throw new Error(text);
  console.log(`ok - ${text}`);
}

function logOf(host, name) {
  return `${config.hosts[host]}/${name}`;
}

// A request for /word/N, or for path when given.
function accessLine(status, word, path) {
  sequence++;
  return `192.0.2.${1 + (sequence % 5)} - - [31/Dec/2026:10:00:00 +0000] "GET ${path || `/${word}/${sequence}`} HTTP/1.1" ` +
         `${status} ${100 + sequence} "-" "Mozilla/5.0 (X11; Linux x86_64)"`;
}

const pane = (target) => `.pane[data-target=${JSON.stringify(target)}]`;
const q = (selector) => `document.querySelector(${JSON.stringify(selector)})`;
const rowsOf = (target) =>
  `Array.from(document.querySelectorAll(${JSON.stringify(pane(target) + ' .line')})).map((row) => row.textContent)`;

async function openPane(page, target) {
  await page.type('#target', target);
  await page.pressEnter();
  await page.waitFor(`${q(pane(target) + ' .state')}?.textContent === 'following'`, PageWaitMs,
                     `${target} following`);
}

// The daemon sends from the file's end as it found it at its first look:
// lines are written until one arrives.
async function warmUp(page, target, file) {
  const deadline = Date.now() + PageWaitMs;
  for (let i = 0; ; i++) {
    const line = `warm-up ${i}`;
    appendFileSync(file, line + '\n');
    try {
      await page.waitFor(`${rowsOf(target)}.some((row) => row.endsWith(${JSON.stringify(line)}))`, 500, 'warm-up');
      return;
    } catch (error) {
      if (Date.now() > deadline) throw new Error(`no line reached ${target} within ${PageWaitMs} ms`);
    }
  }
}

const chip = (target, name) => `${q(pane(target) + ` .chip[data-class="${name}"] .n`)}?.textContent`;

async function chart(page) {
  const target = 'web1:access.log';
  const file = logOf('web1', 'access.log');
  await warmUp(page, target, file);
  // Thirty requests in one write, three of them failures.
  const lines = [];
  for (let i = 0; i < 30; i++) lines.push(accessLine(i % 10 === 4 ? 503 : 200, 'shop'));
  appendFileSync(file, lines.join('\n') + '\n');
  const figures = await page.waitFor(`(() => {
    const figures = {ok: ${chip(target, '2xx')}, failed: ${chip(target, '5xx')},
                     share: ${q(pane(target) + ' .share')}?.textContent};
    return figures.ok === '30' || figures.failed === '3' ? figures : figures.ok === '27' && figures;
  })()`, DeliveryMs + 3000, 'the chart with the thirty requests');
  check(figures.ok === '27' && figures.failed === '3' && figures.share === '10.0% 5xx',
        `the chart counts 27 2xx and 3 5xx of the 30 lines sent, 10.0% 5xx (${JSON.stringify(figures)})`);
  const shown = await page.evaluate(`${rowsOf(target)}.filter((row) => / 503 /.test(row)).length`);
  check(shown === 3, 'the pane shows the same three 5xx lines');

  // A click on 5xx: only those lines; again: every line.
  await page.click(pane(target) + ' .chip[data-class="5xx"]');
  const only = await page.waitFor(`(() => {
    const rows = ${rowsOf(target)}.filter((row) => !row.startsWith('\u2014'));
    return rows.length === 3 && rows;
  })()`, PageWaitMs, 'the lines of 5xx only');
  check(only.every((row) => / 503 \d+ /.test(row)) &&
        (await page.evaluate(`${q(pane(target) + ' .counts')}.textContent`)).startsWith('3 of '),
        'a click on 5xx shows its three lines only');
  await page.click(pane(target) + ' .chip[data-class="5xx"]');
  await page.waitFor(`${rowsOf(target)}.filter((row) => / 200 /.test(row)).length >= 27`, PageWaitMs,
                     'every line again');
  check(true, 'a second click shows every line again');

  // The top lists over the same window.
  const top = await page.evaluate(`Array.from(document.querySelectorAll(${JSON.stringify(pane(target) + ' .toplist-clients li:not(.toplist-head)')}))
    .map((item) => item.textContent)`);
  check(top.length === 5 && top.every((entry) => /^192\.0\.2\.[1-5]6$/.test(entry)),
        `the top client addresses count the lines sent (${top.join(', ')})`);
}

async function longLines(page) {
  const target = 'web1:access.log';
  const body = pane(target) + ' .body';
  const long = `long ${'x'.repeat(1000)} tail-word`;
  appendFileSync(logOf('web1', 'access.log'), long + '\n');
  const row = `Array.from(document.querySelectorAll(${JSON.stringify(pane(target) + ' .line')})).find((row) => row.textContent === ${JSON.stringify(long)})`;
  const geometry = `(() => {
    const row = ${row};
    if (!row) return null;
    const box = ${q(body)};
    const r = row.getBoundingClientRect(), b = box.getBoundingClientRect();
    const mark = row.querySelector('mark');
    const m = mark && mark.getBoundingClientRect();
    return {height: r.height, rowHeight, scrolls: box.scrollWidth > box.clientWidth,
            inside: r.right <= b.right + 1, mark: m && {left: m.left, right: m.right, boxRight: b.right}};
  })()`;
  const wide = await page.waitFor(geometry, DeliveryMs, 'the long line');
  check(wide.height === wide.rowHeight && wide.scrolls,
        `unwrapped in a wide pane, a 1,000-character line is one row and the pane scrolls sideways (${JSON.stringify(wide)})`);
  await page.click(pane(target) + ' .wrap');
  await page.type(pane(target) + ' .filter', 'tail-word');
  const wrapped = await page.waitFor(`(() => { const g = ${geometry}; return g && g.mark && g; })()`, PageWaitMs,
                                     'the wrapped line with its mark');
  check(wrapped.height >= 4 * wrapped.rowHeight && !wrapped.scrolls && wrapped.inside &&
        wrapped.mark.right <= wrapped.mark.boxRight,
        `wrapped, it takes ${wrapped.height / wrapped.rowHeight} rows within the pane, the filter's mark in view (${JSON.stringify(wrapped)})`);
  // Esc in the filter clears it.
  await page.send('Input.dispatchKeyEvent', {type: 'keyDown', key: 'Escape', code: 'Escape', windowsVirtualKeyCode: 27});
  await page.send('Input.dispatchKeyEvent', {type: 'keyUp', key: 'Escape', code: 'Escape', windowsVirtualKeyCode: 27});
  await page.waitFor(`${q(pane(target) + ' .filter')}.value === '' && ${rowsOf(target)}.length > 2`, PageWaitMs, 'the filter cleared');
  check(true, 'Esc clears the filter');
  await page.click(pane(target) + ' .wrap');
}

// A filter on a following pane of many lines: the frame that follows the
// typing shows the matches, though the rows drawn before still reach far
// below the new end.
async function filterInOneFrame(page) {
  const target = 'web1:access.log';
  const lines = [];
  for (let i = 0; i < 2000; i++) lines.push(i % 100 === 7 ? `bulk ${i} needle` : `bulk ${i}`);
  appendFileSync(logOf('web1', 'access.log'), lines.join('\n') + '\n');
  await page.waitFor(`${rowsOf(target)}.includes('bulk 1999')`, DeliveryMs, 'the bulk lines');
  await page.evaluate(`(() => {
    window.filterFrame = null;
    const box = ${q(pane(target) + ' .filter')};
    // Bubbling, so the page's own handler has asked for its frame first.
    document.addEventListener('input', (event) => {
      if (event.target !== box || window.filterFrame !== null) return;
      requestAnimationFrame(() => {
        const rows = Array.from(document.querySelectorAll(${JSON.stringify(pane(target) + ' .line:not(.note)')}));
        window.filterFrame = {rows: rows.length, unmarked: rows.filter((row) => !row.querySelector('mark')).length};
      });
    });
  })()`);
  await page.type(pane(target) + ' .filter', 'needle');
  const frame = await page.waitFor('window.filterFrame', PageWaitMs, 'the frame after the filter');
  check(frame.rows > 0 && frame.unmarked === 0,
        `the frame after typing a filter shows its matches, each marked (${JSON.stringify(frame)})`);
  await page.type(pane(target) + ' .filter', '');
  await page.waitFor(`${rowsOf(target)}.includes('bulk 1999')`, PageWaitMs, 'every line back');
}

async function endless(page) {
  const target = 'web1:endless.log';
  const file = logOf('web1', 'endless.log');
  await openPane(page, target);
  await warmUp(page, target, file);
  const before = (await page.evaluate(rowsOf(target))).length;
  const state = `(() => {
    const rows = ${rowsOf(target)};
    const last = document.querySelectorAll(${JSON.stringify(pane(target) + ' .line')});
    const row = last[last.length - 1];
    const cut = row && row.querySelector('.cut');
    return {rows: rows.length, text: row ? row.textContent : '', cut: cut ? cut.textContent : '',
            counts: ${q(pane(target) + ' .counts')}.textContent};
  })()`;
  appendFileSync(file, 'a'.repeat(3000));
  let seen = await page.waitFor(`(() => { const s = ${state}; return s.text === ${JSON.stringify('a'.repeat(3000))} && s; })()`,
                                DeliveryMs, 'the start of the endless line');
  check(seen.cut === '', 'a line without its end shows what came of it');
  appendFileSync(file, 'b'.repeat(3000));
  seen = await page.waitFor(`(() => { const s = ${state}; return s.text.endsWith('b'.repeat(3000)) && s; })()`,
                            DeliveryMs, 'the endless line grown');
  const kept = seen.text.slice(seen.cut.length);
  check(kept === 'a'.repeat(1000) + 'b'.repeat(3000) && /2,000 earlier characters/.test(seen.cut) &&
        seen.counts.startsWith(before + 1 + ' lines'),
        `grown past 4,000 characters it shows its last 4,000, marked as cut ("${seen.cut}", ${seen.counts})`);
  appendFileSync(file, 'c'.repeat(500) + ' end\nnext\n');
  seen = await page.waitFor(`(() => { const s = ${state}; return s.text === 'next' && s; })()`, DeliveryMs, 'the line ended');
  const ended = await page.evaluate(`${rowsOf(target)}.slice(-2)[0]`);
  check(ended.endsWith('\u22ef ' + 'a'.repeat(496) + 'b'.repeat(3000) + 'c'.repeat(500) + ' end') && /2,504 earlier/.test(ended) &&
        seen.counts.startsWith(before + 2 + ' lines'),
        `its end arrives and it is one line, the next one after it (${seen.counts})`);
  await page.click(pane(target) + ' .close');
}

async function fleet(page) {
  const target = 'web*:access.log';
  // Each host warms up on its own; then lines of both, in their order.
  const deadline = Date.now() + PageWaitMs;
  for (const host of ['web2', 'web1']) {
    for (let i = 0; ; i++) {
      const line = `fleet warm-up ${host} ${i}`;
      appendFileSync(logOf(host, 'access.log'), line + '\n');
      try {
        await page.waitFor(`${rowsOf(target)}.includes(${JSON.stringify(host + ' ' + line)})`, 500, 'warm-up');
        break;
      } catch (error) {
        if (Date.now() > deadline) throw new Error(`no line of ${host} reached the fleet pane`);
      }
    }
  }
  const sent = [];
  for (const host of ['web2', 'web1', 'web2']) {
    const line = accessLine(host === 'web1' ? 200 : 404, host);
    appendFileSync(logOf(host, 'access.log'), line + '\n');
    sent.push(host + ' ' + line);
    await page.waitFor(`${rowsOf(target)}.includes(${JSON.stringify(host + ' ' + line)})`, DeliveryMs, `the line of ${host}`);
  }
  const rows = await page.evaluate(rowsOf(target));
  const at = sent.map((line) => rows.indexOf(line));
  const hosts = await page.evaluate(`Array.from(document.querySelectorAll(${JSON.stringify(pane(target) + ' .line .host-column')})).map((c) => c.textContent.trim())`);
  check(at.every((index, i) => index >= 0 && (i === 0 || index > at[i - 1])) &&
        hosts.includes('web1') && hosts.includes('web2'),
        'the fleet pane shows the lines of web1 and web2 in arrival order, each with its host');
  // The chart adds the hosts up; hovering names each host's share.
  const figures = await page.waitFor(`(() => {
    const single = ${chip('web1:access.log', '2xx')}, fleet = ${chip(target, '2xx')}, failed = ${chip(target, '4xx')};
    return failed === '2' && {single, fleet, failed};
  })()`, DeliveryMs + 3000, 'the fleet chart');
  // web1 sent every 2xx and no 4xx, web2 the two 4xx and no 2xx.
  check(figures.fleet === figures.single && figures.failed === '2',
        `the fleet chart sums web1's ${figures.single} 2xx and web2's two 4xx (${JSON.stringify(figures)})`);
  const box = await page.evaluate(`(() => { const r = ${q(pane(target) + ' .spark')}.getBoundingClientRect();
    return {x: r.right - 2, y: r.top + r.height / 2}; })()`);
  await page.send('Input.dispatchMouseEvent', {type: 'mouseMoved', x: box.x, y: box.y});
  const tip = await page.waitFor(`(() => { const t = ${q(pane(target) + ' .tip')}; return !t.hidden && t.textContent; })()`,
                                 PageWaitMs, 'the chart\'s hover');
  check(/\nweb1 \d+/.test(tip) && /\nweb2 \d+/.test(tip), `hovering the chart shows a line per host (${JSON.stringify(tip)})`);

  // A host's line without its end grows in its own row, where it started,
  // while the other host's lines come after it.
  const start = 'fleet-open ' + 'g'.repeat(3000);
  appendFileSync(logOf('web2', 'access.log'), start);
  await page.waitFor(`${rowsOf(target)}.includes(${JSON.stringify('web2 ' + start)})`, DeliveryMs, 'web2\'s line growing');
  const between = accessLine(200, 'web1');
  appendFileSync(logOf('web1', 'access.log'), between + '\n');
  const full = start + 'h'.repeat(3000) + ' done';
  appendFileSync(logOf('web2', 'access.log'), 'h'.repeat(3000));
  const growing = await page.waitFor(`(() => {
    const rows = ${rowsOf(target)};
    const open = rows.filter((row) => row.includes('fleet-open') || row.endsWith('hhh'));
    const at = rows.findIndex((row) => row.endsWith('hhh')), other = rows.indexOf(${JSON.stringify('web1 ' + between)});
    return open.length === 1 && at >= 0 && other >= 0 && {at, other, row: open[0]};
  })()`, DeliveryMs, 'web2\'s line grown past web1\'s');
  check(growing.at < growing.other && growing.row.startsWith('web2 \u22ef 2,011 earlier characters not shown \u22ef ') &&
        growing.row.endsWith((start + 'h'.repeat(3000)).slice(-4000)),
        `web2's unfinished line grows in its row before web1's later line, its last 4,000 characters shown (${growing.row.slice(0, 48)}...)`);
  appendFileSync(logOf('web2', 'access.log'), ' done\n');
  const done = await page.waitFor(`(() => {
    const rows = ${rowsOf(target)};
    const at = rows.findIndex((row) => row.endsWith(' done')), other = rows.indexOf(${JSON.stringify('web1 ' + between)});
    return at >= 0 && rows.filter((row) => row.includes('hhh')).length === 1 && {at, other, row: rows[at]};
  })()`, DeliveryMs, 'web2\'s line ended');
  check(done.at < done.other && done.row === 'web2 \u22ef 2,016 earlier characters not shown \u22ef ' + full.slice(-4000),
        'its end arrives in the same row: one line of web2, web1\'s line after it');

  // Begun while the pane is paused, the row is held with the other lines and
  // still grows where it started once the pane resumes.
  await page.click(pane(target) + ' .pause');
  const heldStart = 'held-open ' + sequence;
  appendFileSync(logOf('web2', 'access.log'), heldStart);
  await page.waitFor(`${q(pane(target) + ' .counts')}.textContent.includes('paused, 1 held')`, DeliveryMs, 'web2\'s start held');
  const heldBetween = accessLine(200, 'web1');
  appendFileSync(logOf('web1', 'access.log'), heldBetween + '\n');
  await page.waitFor(`${q(pane(target) + ' .counts')}.textContent.includes('paused, 2 held')`, DeliveryMs, 'two lines held');
  await page.click(pane(target) + ' .pause');
  appendFileSync(logOf('web2', 'access.log'), ' and its end\n');
  const resumed = await page.waitFor(`(() => {
    const rows = ${rowsOf(target)};
    return rows.slice(-2).join('\\n') === ${JSON.stringify(`web2 ${heldStart} and its end\nweb1 ${heldBetween}`)} &&
      rows.filter((row) => row.includes('held-open')).length;
  })()`, DeliveryMs, 'the held line ended');
  check(resumed === 1, 'a line begun while paused ends in its own row after the pane resumes');
}

async function keys(page) {
  const target = 'web1:access.log';
  await page.click(pane(target) + ' .body');
  const press = async (key, code, keyCode, text) => {
    await page.send('Input.dispatchKeyEvent', {type: 'keyDown', key, code, windowsVirtualKeyCode: keyCode, text});
    await page.send('Input.dispatchKeyEvent', {type: 'keyUp', key, code, windowsVirtualKeyCode: keyCode});
  };
  await press(' ', 'Space', 32, ' ');
  await page.waitFor(`${q(pane(target) + ' .counts')}.textContent.includes('paused')`, PageWaitMs, 'paused by space');
  await press(' ', 'Space', 32, ' ');
  await page.waitFor(`!${q(pane(target) + ' .counts')}.textContent.includes('paused')`, PageWaitMs, 'resumed by space');
  await press('/', 'Slash', 191, '/');
  await page.waitFor(`document.activeElement === ${q(pane(target) + ' .filter')}`, PageWaitMs, 'the filter focused by /');
  check(true, 'space pauses and resumes, / goes to the filter');
  await press('Escape', 'Escape', 27);
}

async function narrow(page) {
  await page.send('Emulation.setDeviceMetricsOverride', {width: 600, height: 800, deviceScaleFactor: 1, mobile: false});
  // The panes are stacked already: the page has seen the resize once it drew twice after it.
  await page.waitFor('window.innerWidth === 600', PageWaitMs, 'the window at 600 px');
  await page.evaluate('new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)))');
  const layout = await page.waitFor(`(() => {
    const panes = Array.from(document.querySelectorAll('.pane')).map((p) => p.getBoundingClientRect());
    const heads = Array.from(document.querySelectorAll('.pane-head')).map((h) => {
      const tools = h.querySelector('.close').getBoundingClientRect();
      return {height: h.getBoundingClientRect().height, closeRight: tools.right, right: h.getBoundingClientRect().right};
    });
    const area = document.getElementById('panes');
    return panes.length >= 2 && panes.every((p, i) => i === 0 || (Math.abs(p.left - panes[0].left) < 1 && p.top >= panes[i - 1].bottom)) &&
      {right: Math.max(...panes.map((p) => p.right)), hostsShown: document.getElementById('hosts').offsetWidth > 0,
       sideways: area.scrollWidth > area.clientWidth, heads, wrapped: document.querySelector('.pane').classList.contains('wrapped')};
  })()`, PageWaitMs, 'the panes stacked at 600 px');
  check(layout.right <= 600 && !layout.hostsShown && !layout.sideways && layout.wrapped,
        `at 600 px the panes are stacked, fit the window and wrap; the host list is folded (${JSON.stringify({right: layout.right, hostsShown: layout.hostsShown, sideways: layout.sideways, wrapped: layout.wrapped})})`);
  check(layout.heads.every((h) => h.height === layout.heads[0].height && h.closeRight <= h.right),
        `every pane's toolbar is one row of ${layout.heads[0].height} px with all its buttons`);
  await page.click('#hosts-toggle');
  const shown = await page.waitFor(`document.getElementById('hosts').offsetWidth > 0 && document.getElementById('hosts').offsetWidth`,
                                   PageWaitMs, 'the host list unfolded');
  check(shown > 0, 'the Hosts button unfolds the host list');
  await page.screenshot(config.screenshot.replace(/\.png$/, '-narrow-hosts.png'));
  await page.click('#hosts-toggle');
  await page.waitFor(`document.getElementById('hosts').offsetWidth === 0`, PageWaitMs, 'the host list folded');
  await page.screenshot(config.screenshot.replace(/\.png$/, '-narrow.png'));
}

// Traffic of a few seconds, for the screenshot of the charts.
async function traffic(page) {
  for (let second = 0; second < 8; second++) {
    for (const host of ['web1', 'web2']) {
      const lines = [];
      const count = 8 + ((second * 7 + (host === 'web1' ? 3 : 0)) % 11);
      for (let i = 0; i < count; i++) {
        const status = [200, 200, 200, 304, 200, 404, 200, 301][(i + second) % 8];
        const path = ['/', '/shop/cart', '/api/orders', '/static/site.css', '/shop/item?id=7', '/login'][(i * 5 + second) % 6 % (1 + i % 6)];
        lines.push(accessLine(second === 3 && i < 4 ? 502 : status, '', path));
      }
      appendFileSync(logOf(host, 'access.log'), lines.join('\n') + '\n');
    }
    await new Promise((resolve) => setTimeout(resolve, 1000));
  }
}

async function run(browser) {
  const page = await browser.newPage();
  await page.send('Emulation.setDeviceMetricsOverride', {width: 1280, height: 800, deviceScaleFactor: 1, mobile: false});
  await browser.send('Browser.grantPermissions', {
    origin: config.url.replace(/\/\?token=.*$/, ''), permissions: ['clipboardReadWrite', 'clipboardSanitizedWrite'],
  });
  await page.navigate(config.url);
  await page.waitFor(`${q(pane('web1:access.log') + ' .state')}?.textContent === 'following'`, PageWaitMs, 'the pane following');
  // The pattern on velstra-web's command line opens a fleet pane, as typed
  // in the page does.
  const opened = await page.waitFor(`(() => {
    const fleet = ${q(pane('web*:access.log'))};
    return fleet && fleet.classList.contains('fleet') && ${q(pane('web*:access.log') + ' .state')}.textContent === 'following' &&
      document.querySelectorAll('.pane').length;
  })()`, PageWaitMs, 'the fleet pane of the command line following');
  check(opened === 2, 'velstra-web web*:access.log opens a fleet pane that follows web1 and web2');
  // Stacked, each pane has the window's width.
  await page.click('#layout-stack');
  await chart(page);
  await longLines(page);
  await filterInOneFrame(page);
  await endless(page);
  await keys(page);
  // Copy says what it did.
  await page.send('Emulation.setFocusEmulationEnabled', {enabled: true});
  await page.click(pane('web1:access.log') + ' .copy');
  const toast = await page.waitFor(`(() => { const t = ${q(pane('web1:access.log') + ' .toast')}; return !t.hidden && t.textContent; })()`,
                                   PageWaitMs, 'the copy confirmation');
  check(/^copied [\d,]+ lines$/.test(toast), `copy confirms: "${toast}"`);
  await fleet(page);
  await traffic(page);
  await page.waitFor(`${q(pane('web*:access.log') + ' .share')}?.textContent !== '0.0% 5xx'`, PageWaitMs, 'the traffic drawn');
  await narrow(page);
  // The charts at full width, with their top lists.
  await page.send('Emulation.setDeviceMetricsOverride', {width: 1280, height: 800, deviceScaleFactor: 1, mobile: false});
  await page.click('#layout-stack');
  await page.waitFor(`${q(pane('web*:access.log') + ' .tops')}.offsetWidth > 0`, PageWaitMs, 'the top lists shown');
  // The fleet chart hovered near its newest seconds: each host's figure.
  const spark = await page.evaluate(`(() => { const r = ${q(pane('web*:access.log') + ' .spark')}.getBoundingClientRect();
    return {x: r.right - 40, y: r.top + r.height / 2}; })()`);
  await page.send('Input.dispatchMouseEvent', {type: 'mouseMoved', x: spark.x, y: spark.y});
  await page.waitFor(`!${q(pane('web*:access.log') + ' .tip')}.hidden`, PageWaitMs, 'the hover shown');
  await page.screenshot(config.screenshot.replace(/\.png$/, '-charts.png'));
  check(true, `screenshots saved beside ${config.screenshot}`);
}

await runInBrowser(run);
