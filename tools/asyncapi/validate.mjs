// Validates an AsyncAPI document with the AsyncAPI parser: exits 0 when it
// parses with no error-level diagnostics, 1 otherwise (each one printed).
//   node tools/asyncapi/validate.mjs docs/asyncapi.yaml
import { readFileSync } from 'node:fs';
import { Parser } from '@asyncapi/parser';

const path = process.argv[2];
if (!path) {
  console.error('usage: validate.mjs <asyncapi document>');
  process.exit(2);
}
const parser = new Parser();
const { document, diagnostics } = await parser.parse(readFileSync(path, 'utf8'), { source: path });
const names = ['error', 'warning', 'information', 'hint'];
let errors = 0;
for (const d of diagnostics) {
  const where = d.path && d.path.length ? d.path.join('.') : '(document)';
  console.log(`${names[d.severity] ?? d.severity}: ${where}: ${d.message}`);
  if (d.severity === 0) errors++;
}
if (document === undefined || errors > 0) {
  console.log(`${path}: not valid (${errors} errors)`);
  process.exit(1);
}
const channels = document.channels().length;
const messages = document.allMessages().length;
console.log(`${path}: valid AsyncAPI ${document.version()}, ${channels} channels, ${messages} messages`);
