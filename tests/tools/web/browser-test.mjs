// velstra-web in a real browser: headless Chromium opens the page that a
// running velstra-web serves (against real velstrad daemons) and checks
// what a user sees. Called by WebBrowserTest with one JSON argument:
//   {url, panes: [{target, log}], refused: target, screenshot: path}
// The first two panes are the command line's targets; lines are appended
// to their log files here. Prints one line per check; exits 1 on a failure.
import {appendFileSync} from 'node:fs';

import {runInBrowser} from './cdp.mjs';

// The daemon looks at a file once a second; the page should show a line
// within about two seconds of its writing. Three leave room for a loaded
// machine (the test runs beside the others).
const DeliveryLimitMs = 3000;
// Bounds of the other waits: a page load, a connection, a refusal.
const PageWaitMs = 15000;

const config = JSON.parse(process.argv[2]);
const base = config.url.replace(/\/\?token=.*$/, '');
let sequence = 0;

function check(condition, text) {
  if (!condition) throw new Error(text);
  console.log(`ok - ${text}`);
}

// An access-log line that names itself by a word in its path.
function logLine(word) {
  sequence++;
  const stamp = new Date().toISOString().replace(/\.\d+Z$/, '+0000');
  const status = [200, 200, 304, 404, 500][sequence % 5];
  return `192.0.2.${10 + (sequence % 200)} - - [${stamp}] "GET /${word}/page-${sequence}.html HTTP/1.1" ` +
         `${status} ${1000 + sequence * 37} "-" "Mozilla/5.0 (X11; Linux x86_64)"`;
}

function paneSelector(target) {
  return `.pane[data-target=${JSON.stringify(target)}]`;
}

// JavaScript that gives the texts of the rows a pane shows.
function rowsOf(target) {
  return `Array.from(document.querySelectorAll(${JSON.stringify(paneSelector(target) + ' .line')}))` +
         '.map((row) => row.textContent)';
}

async function append(page, pane, word) {
  const line = logLine(word);
  const written = Date.now();
  appendFileSync(pane.log, line + '\n');
  const shown = await page.waitFor(
    `${rowsOf(pane.target)}.includes(${JSON.stringify(line)}) && Date.now()`, DeliveryLimitMs + 2000,
    `the line ${word} shown in ${pane.target}`);
  return {line, delay: shown - written};
}

async function warmUp(page, pane) {
  const deadline = Date.now() + PageWaitMs;
  for (;;) {
    const line = logLine('warmup');
    appendFileSync(pane.log, line + '\n');
    try {
      await page.waitFor(`${rowsOf(pane.target)}.includes(${JSON.stringify(line)})`, 400, 'warm-up');
      return;
    } catch (error) {
      if (Date.now() > deadline) throw new Error(`no line reached ${pane.target} within ${PageWaitMs} ms`);
    }
  }
}

async function unauthorized(page) {
  for (const path of ['/', '/events', '/app.js', '/?token=wrong-token-0123456789']) {
    const response = await fetch(base + path, {redirect: 'manual'});
    check(response.status === 401, `a request for ${path} without the token gets 401`);
  }
  await page.navigate(base + '/');
  await page.waitFor('document.body && document.body.innerText.includes("401")', PageWaitMs,
                     'the 401 text in the browser');
  check(true, 'the browser without the cookie is shown 401');
}

async function run(browser) {
  const page = await browser.newPage();
  await page.send('Emulation.setDeviceMetricsOverride', {width: 1280, height: 800, deviceScaleFactor: 1, mobile: false});
  await unauthorized(page);

  await page.navigate(config.url);
  const [first, second] = config.panes;
  const refusedHost = config.refused ? config.refused.split(':')[0] : null;
  await page.waitFor(`location.search === '' && document.querySelectorAll('.pane').length === 2`,
                     PageWaitMs, 'the page with a pane for each target');
  for (const pane of config.panes) {
    await page.waitFor(`document.querySelector(${JSON.stringify(paneSelector(pane.target) + ' .state')}).textContent === 'following'`,
                       PageWaitMs, `${pane.target} following`);
  }
  check(true, 'the token visit set the cookie, and the page follows both targets');
  const boxes = await page.evaluate(`Array.from(document.querySelectorAll('.pane')).map((pane) => {
    const r = pane.getBoundingClientRect();
    return {target: pane.dataset.target, left: r.left, top: r.top, width: r.width, height: r.height};
  })`);
  check(boxes[0].target === first.target && boxes[1].target === second.target &&
        Math.abs(boxes[0].top - boxes[1].top) < 1 && boxes[1].left >= boxes[0].left + boxes[0].width &&
        boxes[0].width > 300 && boxes[0].height > 300,
        `${first.target} and ${second.target} side by side (${JSON.stringify(boxes)})`);
  // Every host with its catalogue; the one under another key says so.
  for (const host of config.hosts || []) {
    const shown = await page.waitFor(`(() => {
      const item = document.querySelector(${JSON.stringify(`.host[data-host=${JSON.stringify(host)}]`)});
      if (!item) return null;
      const entries = Array.from(item.querySelectorAll('.entry')).map((e) => e.textContent);
      const state = item.querySelector('.host-state').textContent;
      return (entries.length > 0 || /refused|failed/.test(state)) && {entries, state};
    })()`, PageWaitMs, `the host ${host} listed`);
    check(true, `host ${host}: ${shown.entries.length ? shown.entries.join(', ') : shown.state}`);
  }
  // The daemon takes a file's end at its first look after the start, within
  // a second: what is appended before that is not sent. Lines are written
  // until one arrives.
  for (const pane of config.panes) await warmUp(page, pane);
  const delays = [];
  for (let i = 0; i < 3; i++) {
    for (const pane of config.panes) {
      const {delay} = await append(page, pane, i === 2 ? 'alpha' : 'index');
      delays.push(delay);
      check(delay <= DeliveryLimitMs, `a line appended to ${pane.target} shown after ${delay} ms`);
    }
  }
  delays.sort((a, b) => a - b);
  console.log(`delivery delay, append to shown: median ${delays[delays.length >> 1]} ms, ` +
              `max ${delays[delays.length - 1]} ms over ${delays.length} lines`);

  // The filter hides what does not match and marks what does.
  const filter = paneSelector(first.target) + ' .filter';
  await page.type(filter, 'ALPHA');
  const filtered = await page.waitFor(`(() => {
    const rows = Array.from(document.querySelectorAll(${JSON.stringify(paneSelector(first.target) + ' .line:not(.note)')}));
    return rows.length > 0 && rows.every((row) => row.querySelector('mark')) && rows.map((row) =>
      ({text: row.textContent, marks: Array.from(row.querySelectorAll('mark')).map((m) => m.textContent)}));
  })()`, PageWaitMs, 'the filtered rows');
  check(filtered.every((row) => /alpha/i.test(row.text) && row.marks.every((m) => m.toLowerCase() === 'alpha')),
        `the filter "ALPHA" shows only matching rows, the match marked (${filtered.length} rows)`);
  const {line: after} = await append(page, first, 'alpha');
  const stillHidden = logLine('index');
  appendFileSync(first.log, stillHidden + '\n');
  await append(page, first, 'alpha');
  const rows = await page.evaluate(rowsOf(first.target));
  check(rows.includes(after) && !rows.includes(stillHidden),
        'lines arriving under the filter are shown only when they match');
  await page.click(paneSelector(first.target) + ' .regex-box');
  await page.type(filter, '(alpha|index)/page-[0-9]+');
  await page.waitFor(`(() => {
    const rows = Array.from(document.querySelectorAll(${JSON.stringify(paneSelector(first.target) + ' .line:not(.note)')}));
    return rows.length > 0 && rows.every((row) => !/warmup/.test(row.textContent) &&
      /^(alpha|index)\\/page-[0-9]+$/.test(row.querySelector('mark').textContent));
  })()`, PageWaitMs, 'the rows matching the regular expression');
  check(true, 'a regular expression filters and marks too');
  await page.type(filter, '');
  await page.waitFor(`${rowsOf(first.target)}.includes(${JSON.stringify(stillHidden)})`, PageWaitMs,
                     'the hidden line back once the filter is empty');
  check(true, 'emptying the filter shows every line again');

  // Pause keeps lines back and counts them; resume shows them.
  await page.click(paneSelector(first.target) + ' .pause');
  const held = logLine('held');
  appendFileSync(first.log, held + '\n');
  const counts = paneSelector(first.target) + ' .counts';
  await page.waitFor(`document.querySelector(${JSON.stringify(counts)}).textContent.includes('paused, 1 held')`,
                     DeliveryLimitMs + 2000, 'the held line counted');
  check(!(await page.evaluate(rowsOf(first.target))).includes(held),
        'a paused pane counts the new line and does not show it');
  await page.click(paneSelector(first.target) + ' .pause');
  await page.waitFor(`${rowsOf(first.target)}.includes(${JSON.stringify(held)})`, PageWaitMs, 'the held line shown');
  check(true, 'resume shows the line that was held back');

  // Copy puts the lines shown on the clipboard.
  await browser.send('Browser.grantPermissions', {
    origin: base, permissions: ['clipboardReadWrite', 'clipboardSanitizedWrite'],
  });
  await page.send('Emulation.setFocusEmulationEnabled', {enabled: true});
  await page.click(paneSelector(first.target) + ' .copy');
  const copied = await page.waitFor(`navigator.clipboard.readText().then((t) => t.includes(${JSON.stringify(held)}) && t)`,
                                    PageWaitMs, 'the copied lines');
  check(copied.endsWith(held + '\n') && !copied.includes('\u0000'), 'copy puts the lines shown on the clipboard');

  // A daemon under another key: the pane says it was refused, and why.
  if (config.refused) {
    await page.type('#target', config.refused);
    await page.pressEnter();
    const reason = await page.waitFor(`(() => {
      const pane = document.querySelector(${JSON.stringify(paneSelector(config.refused))});
      return pane && pane.querySelector('.state').textContent === 'refused' && pane.querySelector('.reason').textContent;
    })()`, PageWaitMs, `${config.refused} refused`);
    check(/key/i.test(reason), `${config.refused} shows its refusal: ${reason}`);
  }

  // A second tab sees the same feed.
  const other = await browser.newPage();
  await other.navigate(base + '/');
  await other.waitFor(`document.querySelector(${JSON.stringify(paneSelector(first.target) + ' .state')})?.textContent === 'following'`,
                      PageWaitMs, 'the second tab following');
  const {line: both} = await append(page, first, 'shared');
  await other.waitFor(`${rowsOf(first.target)}.includes(${JSON.stringify(both)})`, DeliveryLimitMs + 2000,
                      'the line in the second tab');
  check(true, 'a second tab shows the same lines');
  await browser.send('Target.closeTarget', {targetId: other.targetId});

  // What the README shows: the panes stacked, a filter with its marks.
  for (let i = 0; i < 12; i++) appendFileSync(first.log, logLine(['index', 'api', 'alpha'][i % 3]) + '\n');
  for (let i = 0; i < 12; i++) appendFileSync(second.log, logLine(['index', 'static', 'api'][i % 3]) + '\n');
  await append(page, second, 'static');
  await page.type(filter, 'api');
  await page.waitFor(`document.querySelectorAll(${JSON.stringify(paneSelector(first.target) + ' mark')}).length > 0`,
                     PageWaitMs, 'the marks of the filter');
  await page.screenshot(config.screenshot.replace(/\.png$/, '-side.png'));
  await page.click('#layout-stack');
  const stacked = await page.waitFor(`(() => {
    const boxes = Array.from(document.querySelectorAll('.pane')).map((pane) => pane.getBoundingClientRect());
    return boxes.length >= 2 && boxes.every((box, i) => i === 0 ||
      (Math.abs(box.left - boxes[0].left) < 1 && box.top >= boxes[i - 1].top + boxes[i - 1].height)) &&
      boxes.length;
  })()`, PageWaitMs, 'the panes stacked');
  check(true, `Stacked puts the ${stacked} panes one above the other`);
  await page.screenshot(config.screenshot);
  check(true, `screenshots saved as ${config.screenshot} and its -side variant`);
}

await runInBrowser(run);
