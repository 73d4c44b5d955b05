// The page of velstra-web under load, in headless Chromium: while this
// script appends stamped web-log lines to every followed file at the given
// rate, it samples what the page shows and how quickly it answers.
// Called by bench/run-web.sh with one JSON argument:
//   {url, logs: [{target, path}], rate (MB/s per file), seconds, webPid}
// Prints one table row per measure, and exits 1 when the page fell over.
import {openSync, readFileSync, writeSync, closeSync} from 'node:fs';

import {Browser} from '../tests/tools/web/cdp.mjs';

const config = JSON.parse(process.argv[2]);
// Lines are written in slices of this period, so the rate is even.
const SliceMs = 50;
const LineBytes = 200;
const PageWaitMs = 20000;
// How long the last lines written may take to reach the page: the daemon
// looks at a file once a second.
const DrainWaitMs = 10000;

function stampedLine(file, number, now) {
  const head = `192.0.2.${number % 250} - - [t=${now} f=${file} n=${number}] "GET /bench/${number}.html HTTP/1.1" 200 `;
  return head + 'x'.repeat(Math.max(1, LineBytes - head.length - 1)) + '\n';
}

function cpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

function peakRss(pid) {
  const match = /VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return match ? Number(match[1]) / 1024 : NaN;
}

function percentile(values, p) {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
}

const browser = await Browser.launch({width: 1600, height: 1000});
let failed = false;
try {
  const page = await browser.newPage();
  await page.send('Performance.enable');
  await page.navigate(config.url);
  await page.waitFor(`document.querySelectorAll('.pane .state-following').length === ${config.logs.length}`,
                     PageWaitMs, 'every pane following');
  // The page's own measures: how late its timers run, and its frames.
  await page.evaluate(`(() => {
    window.benchLag = [];
    window.benchFrames = 0;
    let expected = performance.now() + 50;
    setInterval(() => {
      const now = performance.now();
      window.benchLag.push(now - expected);
      expected = now + 50;
    }, 50);
    const frame = () => { window.benchFrames++; requestAnimationFrame(frame); };
    requestAnimationFrame(frame);
  })()`);

  // Typing a filter while the lines pour in: its last key, pressed as a
  // user would, until the first pane shows only matches. Seen from here,
  // through the DevTools round trips and a poll every 25 ms; and in the
  // page, from the key's time (taken by the browser as it sends the key on,
  // so a page busy elsewhere counts) to the start of the frame after the
  // first that draws only matches (so that frame has been painted). The
  // filter is emptied again after each.
  await page.evaluate(`(() => {
    window.benchFilter = null;
    const box = document.querySelector('.pane .filter');
    document.addEventListener('keydown', (event) => {
      const measure = window.benchFilter;
      if (event.target === box && measure && measure.started === null) measure.started = event.timeStamp;
    }, true);
    // Bubbling, so this runs after the page's own handler has asked for its frame.
    document.addEventListener('input', (event) => {
      const measure = window.benchFilter;
      if (event.target !== box || !measure || measure.started === null || measure.checking ||
          box.value !== measure.text) return;
      measure.checking = true;
      const check = () => {
        const rows = Array.from(document.querySelector('.pane').querySelectorAll('.line:not(.note)'));
        if (rows.length > 0 && rows.every((row) => row.querySelector('mark'))) {
          requestAnimationFrame(() => { measure.ms = performance.now() - measure.started; });
        } else {
          requestAnimationFrame(check);
        }
      };
      requestAnimationFrame(check);
    });
  })()`);
  const filterTimes = {outside: [], inPage: []};
  const typeFilter = async (text) => {
    const key = text.slice(-1);
    await page.evaluate(`(() => {
      const box = document.querySelector('.pane .filter');
      box.focus();
      box.value = ${JSON.stringify(text.slice(0, -1))};
      window.benchFilter = {text: ${JSON.stringify(text)}, started: null, checking: false, ms: null};
    })()`);
    const typed = Date.now();
    await page.send('Input.dispatchKeyEvent', {type: 'keyDown', key, text: key, unmodifiedText: key});
    await page.send('Input.dispatchKeyEvent', {type: 'keyUp', key});
    await page.waitFor(`(() => {
      const rows = Array.from(document.querySelector('.pane').querySelectorAll('.line:not(.note)'));
      return rows.length > 0 && rows.every((row) => row.querySelector('mark'));
    })()`, PageWaitMs, 'the filter applied').catch(async (error) => {
      const state = await page.evaluate(`(() => {
        const pane = paneList[0];
        const rows = Array.from(document.querySelector('.pane').querySelectorAll('.line:not(.note)'));
        return {value: pane.filterBox.value, matches: pane.matches && pane.matches.length, rows: rows.length,
                unmarked: rows.filter((row) => !row.querySelector('mark')).map((row) => row.textContent.slice(0, 80)).slice(0, 3)};
      })()`);
      throw new Error(error.message + ' ' + JSON.stringify(state));
    });
    filterTimes.outside.push(Date.now() - typed);
    filterTimes.inPage.push(await page.waitFor('window.benchFilter.ms', PageWaitMs, 'the page\'s own filter time'));
    await page.type('.pane .filter', '');
    // Until the pane has drawn its lines without marks again, so the next
    // typing cannot take this one's rows for its own.
    await page.waitFor(`paneList[0].matches === null &&
      Array.from(document.querySelector('.pane').querySelectorAll('.line:not(.note)')).some((row) => !row.querySelector('mark'))`,
                       PageWaitMs, 'the filter emptied');
  };
  // Typings spread over the run, the first once the panes are full.
  const Typings = 5;
  const typeAt = Array.from({length: Typings}, (_, i) => (config.seconds * 1000 * (i + 2)) / (Typings + 2));

  const files = config.logs.map((log) => openSync(log.path, 'a'));
  // The daemon sends what is appended after its first look at a file: a
  // line that arrives in every pane says it has looked.
  let warm = false;
  for (const deadline = Date.now() + PageWaitMs; !warm && Date.now() < deadline;) {
    for (let f = 0; f < files.length; f++) writeSync(files[f], `warm-up line\n`);
    await new Promise((resolve) => setTimeout(resolve, 250));
    warm = await page.evaluate(`paneList.every((pane) => pane.lines.includes('warm-up line'))`);
  }
  if (!warm) throw new Error('the warm-up lines did not arrive');
  // Counted from here: what each pane has seen so far.
  const seenBefore = await page.evaluate('paneList.map((pane) => pane.first + pane.lines.length)');
  const perSlice = Math.max(1, Math.round((config.rate * 1e6 * SliceMs) / 1000 / LineBytes));
  const written = config.logs.map(() => 0);
  const delays = [];
  const answers = [];
  const cpuBefore = cpuSeconds(config.webPid);
  const start = Date.now();
  let nextSlice = start;
  let nextSample = start + 500;
  while (Date.now() - start < config.seconds * 1000) {
    const now = Date.now();
    if (now >= nextSlice) {
      for (let f = 0; f < files.length; f++) {
        let text = '';
        for (let i = 0; i < perSlice; i++) text += stampedLine(f, written[f]++, now);
        writeSync(files[f], text);
      }
      nextSlice += SliceMs;
    }
    if (now >= nextSample) {
      // How old the newest line each pane shows is, and how long the page
      // takes to answer while it works.
      const asked = Date.now();
      const newest = await page.evaluate(`paneList.map((pane) => {
        const last = pane.lines[pane.lines.length - 1] || '';
        const match = /t=(\\d+)/.exec(last);
        return match ? Number(match[1]) : 0;
      })`);
      const answered = Date.now();
      answers.push(answered - asked);
      for (const stamp of newest) if (stamp > 0) delays.push(answered - stamp);
      nextSample += 500;
    }
    if (filterTimes.inPage.length < typeAt.length && now - start >= typeAt[filterTimes.inPage.length]) {
      await typeFilter(`${filterTimes.inPage.length}.html`);
    }
    await new Promise((resolve) => setTimeout(resolve, Math.max(0, Math.min(nextSlice, nextSample) - Date.now())));
  }
  for (const fd of files) closeSync(fd);
  const elapsed = (Date.now() - start) / 1000;
  const cpu = cpuSeconds(config.webPid) - cpuBefore;

  // Until the last lines have arrived in every pane, then count; lines that
  // do not arrive in time are reported with the counts below.
  const draining = Date.now();
  const due = JSON.stringify(written.map((lines, f) => seenBefore[f] + lines));
  await page.waitFor(`paneList.every((pane, f) => pane.first + pane.lines.length >= ${due}[f])`,
                     DrainWaitMs, 'the last lines').catch(() => {});
  const drained = (Date.now() - draining) / 1000;
  const counts = (await page.evaluate(`paneList.map((pane) => ({
    seen: pane.first + pane.lines.length, dropped: pane.dropped, kept: pane.lines.length,
    state: pane.state}))`)).map((count, f) => ({...count, seen: count.seen - seenBefore[f]}));
  // The charts' figures against the lines written (every stamped line is a
  // 2xx request), once the last second's picture has come; a page without
  // charts reports none.
  const charted = await page.waitFor(`(() => {
    if (typeof Pane.prototype.traffic !== 'function') return {none: true};
    const figures = paneList.map((pane) => { const t = pane.traffic(); return t ? t.totals['2xx'] : -1; });
    return figures.every((n, f) => n >= ${JSON.stringify(written)}[f]) && figures;
  })()`, DrainWaitMs, 'the charts\' last second').catch(() => page.evaluate(
    'paneList.map((pane) => { const t = pane.traffic(); return t ? t.totals["2xx"] : -1; })'));
  const chartsRight = charted.none ? 'no charts' :
    charted.every((n, f) => n === written[f]) ? 'yes' : `no: ${JSON.stringify(charted)} of ${JSON.stringify(written)}`;
  const lag = await page.evaluate('window.benchLag');
  const frames = await page.evaluate('window.benchFrames');
  const {metrics} = await page.send('Performance.getMetrics');
  const heap = metrics.find((m) => m.name === 'JSHeapUsedSize').value / 1048576;

  const totalWritten = written.reduce((a, b) => a + b, 0);
  const totalSeen = counts.reduce((a, c) => a + c.seen, 0);
  const rows = [
    ['panes', config.logs.length],
    ['rate per file (MB/s)', config.rate],
    ['seconds written', elapsed.toFixed(1)],
    ['lines written', totalWritten],
    ['lines that reached the page', totalSeen],
    ['lines kept in the panes (bound 10000 each)', counts.reduce((a, c) => a + c.kept, 0)],
    ['lines dropped by the panes\' bound', counts.reduce((a, c) => a + c.dropped, 0)],
    ['newest line shown, age median (ms)', percentile(delays, 0.5)],
    ['newest line shown, age p95 (ms)', percentile(delays, 0.95)],
    ['page answers a question, median (ms)', percentile(answers, 0.5)],
    ['page answers a question, max (ms)', Math.max(...answers)],
    ['page timer lateness p95 (ms)', percentile(lag, 0.95).toFixed(0)],
    ['page timer lateness max (ms)', Math.max(...lag).toFixed(0)],
    ['page frames per second', (frames / (elapsed + drained)).toFixed(0)],
    ['page script heap (MiB)', heap.toFixed(0)],
    ['filter typed to applied under load, from outside, median (ms)', percentile(filterTimes.outside, 0.5)],
    ['filter typed to applied under load, from outside, max (ms)', Math.max(...filterTimes.outside)],
    ['filter typed to applied under load, in the page, median (ms)', Math.round(percentile(filterTimes.inPage, 0.5))],
    ['filter typed to applied under load, in the page, max (ms)', Math.round(Math.max(...filterTimes.inPage))],
    ['charts count every line written', chartsRight],
    ['velstra-web CPU (s per s)', (cpu / elapsed).toFixed(3)],
    ['velstra-web CPU per MB delivered (ms)', (cpu * 1000 / (config.rate * config.logs.length * elapsed)).toFixed(2)],
    ['velstra-web peak memory (MiB)', peakRss(config.webPid).toFixed(0)],
  ];
  for (const [name, value] of rows) console.log(`| ${name} | ${value} |`);
  const allFollowing = counts.every((c) => c.state === 'following');
  if (!charted.none && chartsRight !== 'yes') {
    console.log(`FAILED: the charts' figures differ from the lines written: ${chartsRight}`);
    failed = true;
  }
  if (totalSeen !== totalWritten || !allFollowing) {
    console.log(`FAILED: ${totalSeen} of ${totalWritten} lines reached the page; states ${counts.map((c) => c.state)}`);
    failed = true;
  }
} catch (error) {
  console.log(`FAILED: ${error.message}`);
  failed = true;
} finally {
  await browser.close();
}
process.exit(failed ? 1 : 0);
