// Finds Debian's Chromium for playwright-core: CHROMIUM_PATH, else
// "chromium" on PATH, else /usr/bin/chromium. Never a downloaded browser.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

function findChromium() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const candidate = path.join(dir || '.', 'chromium');
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // not in this directory
    }
  }
  return '/usr/bin/chromium';
}

module.exports = { findChromium };
