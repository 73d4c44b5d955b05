// A small client of the DevTools protocol over Chromium's pipe
// (--remote-debugging-pipe): the browser of the machine, headless, driven
// without any package from npm. Every wait is bounded.
import {spawn} from 'node:child_process';
import {accessSync, constants, mkdtempSync, rmSync, writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {delimiter, join} from 'node:path';

// A protocol command that takes longer has hung.
const CommandTimeoutMs = 30000;
// Browser.close that takes longer: the browser is killed.
const CloseTimeoutMs = 5000;

// The browser: VELSTRA_CHROMIUM, else the first of the usual names on PATH.
export function findChromium() {
  if (process.env.VELSTRA_CHROMIUM) return process.env.VELSTRA_CHROMIUM;
  for (const directory of (process.env.PATH || '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser', 'google-chrome', 'google-chrome-stable']) {
      const path = join(directory, name);
      try {
        accessSync(path, constants.X_OK);
        return path;
      } catch (e) {
        // Not here.
      }
    }
  }
  return null;
}

export class Browser {
  static async launch({width = 1280, height = 800} = {}) {
    const executable = findChromium();
    if (!executable) {
      throw new Error('no chromium on PATH (scripts/install-deps.sh installs it; or set VELSTRA_CHROMIUM)');
    }
    const profile = mkdtempSync(join(tmpdir(), 'velstra-chromium-'));
    const args = [
      '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      // The machine may have no network: no background fetches at all.
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-default-apps', '--mute-audio', '--hide-scrollbars',
      `--window-size=${width},${height}`, '--remote-debugging-pipe', `--user-data-dir=${profile}`,
    ];
    // Chromium's sandbox refuses to start as root; users run it without this.
    if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
    args.push('about:blank');
    const child = spawn(executable, args, {stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe']});
    const browser = new Browser(child, profile);
    await browser.send('Browser.getVersion');
    return browser;
  }

  constructor(child, profile) {
    this.child = child;
    this.profile = profile;
    this.nextId = 1;
    this.pending = new Map();
    this.listeners = [];
    this.errors = '';
    this.exited = new Promise((resolve) => child.on('exit', resolve));
    child.stderr.on('data', (data) => {
      this.errors = (this.errors + data.toString()).slice(-20000);
    });
    let buffer = '';
    child.stdio[4].on('data', (data) => {
      buffer += data.toString();
      let end;
      while ((end = buffer.indexOf('\0')) >= 0) {
        const message = JSON.parse(buffer.slice(0, end));
        buffer = buffer.slice(end + 1);
        this.dispatch(message);
      }
    });
    child.on('exit', () => {
      for (const {reject} of this.pending.values()) reject(new Error('the browser ended'));
      this.pending.clear();
    });
  }

  dispatch(message) {
    if (message.id !== undefined) {
      const waiter = this.pending.get(message.id);
      if (!waiter) return;
      this.pending.delete(message.id);
      clearTimeout(waiter.timer);
      if (message.error) waiter.reject(new Error(`${waiter.method}: ${message.error.message}`));
      else waiter.resolve(message.result);
      return;
    }
    for (const listener of this.listeners) listener(message);
  }

  send(method, params = {}, sessionId = undefined) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`${method}: no answer within ${CommandTimeoutMs} ms`));
      }, CommandTimeoutMs);
      this.pending.set(id, {resolve, reject, timer, method});
      this.child.stdio[3].write(JSON.stringify({id, method, params, sessionId}) + '\0');
    });
  }

  async newPage() {
    const {targetId} = await this.send('Target.createTarget', {url: 'about:blank'});
    const {sessionId} = await this.send('Target.attachToTarget', {targetId, flatten: true});
    const page = new Page(this, sessionId, targetId);
    await page.send('Page.enable');
    await page.send('Runtime.enable');
    return page;
  }

  async close() {
    const timeout = new Promise((resolve) => setTimeout(resolve, CloseTimeoutMs, 'timeout'));
    if (this.child.exitCode === null) {
      this.send('Browser.close').catch(() => {});
      if ((await Promise.race([this.exited, timeout])) === 'timeout') {
        this.child.kill('SIGKILL');
        await this.exited;
      }
    }
    rmSync(this.profile, {recursive: true, force: true});
  }
}

export class Page {
  constructor(browser, sessionId, targetId) {
    this.browser = browser;
    this.sessionId = sessionId;
    this.targetId = targetId;
  }

  send(method, params = {}) {
    return this.browser.send(method, params, this.sessionId);
  }

  async navigate(url) {
    const result = await this.send('Page.navigate', {url});
    if (result.errorText) throw new Error(`cannot open ${url}: ${result.errorText}`);
  }

  // The value of a JavaScript expression in the page (promises awaited).
  async evaluate(expression) {
    const result = await this.send('Runtime.evaluate', {
      expression, awaitPromise: true, returnByValue: true, userGesture: true,
    });
    if (result.exceptionDetails) {
      const details = result.exceptionDetails;
      throw new Error(`${expression}: ${details.exception ? details.exception.description : details.text}`);
    }
    return result.result.value;
  }

  // Evaluates expression until it is truthy; its value, or an error naming
  // what was awaited after timeoutMs.
  async waitFor(expression, timeoutMs, what) {
    const deadline = Date.now() + timeoutMs;
    let last;
    for (;;) {
      try {
        last = await this.evaluate(expression);
        if (last) return last;
      } catch (error) {
        // The page may be loading; try again.
        last = error.message;
      }
      if (Date.now() > deadline) {
        throw new Error(`${what || expression}: not within ${timeoutMs} ms (last: ${JSON.stringify(last)})`);
      }
      await new Promise((resolve) => setTimeout(resolve, 25));
    }
  }

  // A click of the mouse in the middle of the element.
  async click(selector) {
    const box = await this.evaluate(`(() => {
      const node = document.querySelector(${JSON.stringify(selector)});
      if (!node) return null;
      node.scrollIntoView({block: 'nearest', inline: 'nearest'});
      const r = node.getBoundingClientRect();
      return {x: r.left + r.width / 2, y: r.top + r.height / 2};
    })()`);
    if (!box) throw new Error(`no element ${selector} to click`);
    for (const type of ['mousePressed', 'mouseReleased']) {
      await this.send('Input.dispatchMouseEvent', {type, x: box.x, y: box.y, button: 'left', clickCount: 1});
    }
  }

  // Clicks into the field, selects what it holds and types text over it.
  async type(selector, text) {
    await this.click(selector);
    await this.evaluate(`document.querySelector(${JSON.stringify(selector)}).select()`);
    if (text === '') {
      await this.send('Input.dispatchKeyEvent', {type: 'keyDown', key: 'Backspace', code: 'Backspace', windowsVirtualKeyCode: 8});
      await this.send('Input.dispatchKeyEvent', {type: 'keyUp', key: 'Backspace', code: 'Backspace', windowsVirtualKeyCode: 8});
    } else {
      await this.send('Input.insertText', {text});
    }
  }

  async pressEnter() {
    const key = {key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13};
    await this.send('Input.dispatchKeyEvent', {type: 'keyDown', text: '\r', ...key});
    await this.send('Input.dispatchKeyEvent', {type: 'keyUp', ...key});
  }

  async screenshot(path) {
    const {data} = await this.send('Page.captureScreenshot', {format: 'png'});
    writeFileSync(path, Buffer.from(data, 'base64'));
  }
}

// Runs run(browser) in a fresh browser and ends the process: status 1, with
// the failure and the browser's last words, when it threw.
export async function runInBrowser(run) {
  const browser = await Browser.launch();
  let failed = false;
  try {
    await run(browser);
  } catch (error) {
    failed = true;
    console.log(`not ok - ${error.message}`);
    if (browser.errors) console.log(`the browser said:\n${browser.errors.slice(-3000)}`);
  } finally {
    await browser.close();
  }
  process.exit(failed ? 1 : 0);
}
