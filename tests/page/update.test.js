// An update offered and applied from the page: a test copy of the connector
// at 1.7.75 (pinning the build's test signing key) runs from a folder of
// its own; a feed served here offers the copy at 1.7.76, signed with that
// key. The page installs it, restarts the connector and reloads itself on
// the new version.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';
import { ConsolePage, launchBrowser } from './lib/console.js';
import { programs, startStack, until } from './lib/stack.js';

const NOTES = 'Faster first sync for large companies.';

// The update feed: a manifest and the program file it names.
async function serveFeed(dir) {
  const files = {};
  const server = http.createServer((req, res) => {
    const body = files[req.url];
    res.writeHead(body ? 200 : 404, { 'Content-Type': 'application/octet-stream' });
    res.end(body ?? '');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  const manifest = path.join(dir, 'manifest.json');
  execFileSync(programs.release, ['sign', '--key', programs.updateKey, '--binary', programs.updateNew,
    '--version', '1.7.76', '--notes', NOTES, '--url', `${base}/korvane`, '--manifest', manifest]);
  files['/manifest.json'] = fs.readFileSync(manifest);
  files['/korvane'] = fs.readFileSync(programs.updateNew);
  return { server, url: `${base}/manifest.json` };
}

describe('updates from the page', () => {
  let feed;
  let feedDir;
  let stack;
  let browser;
  let cp;
  before(async () => {
    feedDir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-feed-'));
    process.on('exit', () => fs.rmSync(feedDir, { recursive: true, force: true }));
    feed = await serveFeed(feedDir);
    stack = await startStack({
      connectorProgram: programs.updateOld, copyProgram: true,
      settings: { updateFeedUrl: feed.url },
    });
    browser = await launchBrowser();
    cp = await ConsolePage.open(browser, stack.pageUrl());
  });
  after(async () => {
    await browser?.close();
    await stack?.stop();
    feed?.server.close();
    fs.rmSync(feedDir, { recursive: true, force: true });
  });
  afterEach(() => cp.assertClean());

  test('the offered update is installed, the connector restarted and the page reloaded on the new version', async () => {
    await cp.visibleText('v1.7.75').waitFor();
    await cp.show('Diagnostics');
    // Checked once at load.
    await cp.visibleText(`Update available: v1.7.76 (you have v1.7.75). ${NOTES}`).waitFor();
    const oldPid = stack.connector.pid;

    await cp.page.getByRole('button', { name: 'Install update' }).click();
    await cp.visibleText('Update installed. Restart now to run version 1.7.76.').waitFor({ timeout: 120000 });
    assert.deepEqual(fs.readFileSync(stack.program), fs.readFileSync(programs.updateNew),
      'the program file is the new release');
    assert.equal(await cp.page.getByRole('button', { name: 'Install update' }).isVisible(), false);

    const reloaded = cp.page.waitForEvent('load', { timeout: 90000 });
    await cp.page.getByRole('button', { name: 'Restart now' }).click();
    await cp.seen('Restarted on v1.7.76. Reloading…', { timeout: 60000 });
    await reloaded;
    await cp.visibleText('v1.7.76').waitFor();
    await until('the old process to end', () => !stack.connector.running, 30000);
    const meta = await stack.api('/api/meta');
    assert.equal(meta.version, '1.7.76');
    await cp.show('Diagnostics');
    await cp.visibleText(/Version v1\.7\.76/).waitFor();
    await cp.visibleText('You\'re on the latest version (v1.7.76).').waitFor();
    assert.notEqual(oldPid, undefined);
  });
});
