// The page script's pure part, run by itself in an empty context: no document, no
// window, no state record. Whatever in it reached for the page would fail here.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';

const APP = path.join(path.dirname(new URL(import.meta.url).pathname), '../web/app.js');
const BEGIN = '// ==== Pure logic: no page, no state ====';
const END = '// ==== End of pure logic ====';

// The context the part ran in: its functions and, through get(name), its constants.
export function pageLogic() {
  const text = fs.readFileSync(APP, 'utf8');
  const from = text.indexOf(BEGIN);
  const to = text.indexOf(END);
  assert.ok(from >= 0 && to > from, 'app.js marks its pure part');
  const context = vm.createContext({});
  vm.runInContext("'use strict';\n" + text.slice(from, to), context, { filename: APP });
  context.get = (name) => vm.runInContext(name, context);
  return context;
}
