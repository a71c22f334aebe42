// The web desk's CSV cells against the table the tool's export is checked with.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { csvCell } from '../../../src/service/web/assets/csv.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const table = JSON.parse(fs.readFileSync(path.join(here, '../../util/csv_cells.json'), 'utf8'));

test('every cell of the shared table', () => {
  assert.ok(table.cells.length > 0);
  for (const [value, cell] of table.cells) assert.equal(csvCell(value), cell, JSON.stringify(value));
  assert.equal(csvCell(null), '');
  assert.equal(csvCell(12), '12');
});
