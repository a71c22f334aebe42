// A cell as a spreadsheet reads it, never as a formula; the tool's journal
// export follows the same rules (src/util/csv.hpp, tests/util/csv_cells.json).
export function csvCell(value) {
  let s = value === undefined || value === null ? '' : String(value);
  if (/^[=+\-@\t\r]/.test(s)) s = `'${s}`;
  return /[",\r\n]/.test(s) ? `"${s.replaceAll('"', '""')}"` : s;
}
