// Reading a source map's mappings: one segment's fields, each a Base64
// variable-length number relative to the one before.
const BASE64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';

function segmentFields(segment) {
  const fields = [];
  let value = 0;
  let shift = 0;
  for (const char of segment) {
    const digit = BASE64.indexOf(char);
    value += (digit & 31) << shift;
    if (digit & 32) shift += 5;
    else {
      fields.push(value & 1 ? -(value >>> 1) : value >>> 1);
      value = 0;
      shift = 0;
    }
  }
  return fields;
}

// Calls visit(from, to, source) for every span of the generated code, by
// offsets into it, with the index into map.sources of the source it came
// from (-1: the bundler's own); each segment runs to the next on its line.
export function forEachSpan(code, map, visit) {
  const lines = code.split('\n');
  let lineStart = 0;
  let source = 0;
  map.mappings.split(';').forEach((line, index) => {
    const starts = [];
    let column = 0;
    for (const segment of line ? line.split(',') : []) {
      const fields = segmentFields(segment);
      column += fields[0];
      if (fields.length > 1) source += fields[1];
      starts.push([column, fields.length > 1 ? source : -1]);
    }
    const length = lines[index]?.length ?? 0;
    starts.forEach(([start, owner], at) =>
      visit(lineStart + start, lineStart + (at + 1 < starts.length ? starts[at + 1][0] : length), owner));
    lineStart += length + 1;
  });
}
