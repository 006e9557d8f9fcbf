// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { MAX_VALUES_PER_RANGE, MAX_VALUES_TOTAL, decimalsOf, expandParamRanges } from './rangeExpansion';

const expand = (ranges: unknown) => expandParamRanges(JSON.stringify(ranges));

describe('expandParamRanges', () => {
  it.each([
    ['whole steps', { a: { min: 1, max: 5, step: 2 } }, { a: ['1', '3', '5'] }],
    ['decimal steps keep the maximum', { a: { min: 0.1, max: 0.3, step: 0.1 } }, { a: ['0.1', '0.2', '0.3'] }],
    ['eleven tenths from 0 to 1', { a: { min: 0, max: 1, step: 0.1 } },
      { a: ['0', '0.1', '0.2', '0.3', '0.4', '0.5', '0.6', '0.7', '0.8', '0.9', '1'] }],
    ['quarters', { a: { min: 1, max: 2, step: 0.25 } }, { a: ['1', '1.25', '1.5', '1.75', '2'] }],
    ['a step that does not land on max', { a: { min: 0, max: 1, step: 0.3 } }, { a: ['0', '0.3', '0.6', '0.9'] }],
    ['negative bounds', { a: { min: -0.2, max: 0.2, step: 0.2 } }, { a: ['-0.2', '0', '0.2'] }],
    ['decimals of min count', { a: { min: 0.05, max: 0.3, step: 0.1 } }, { a: ['0.05', '0.15', '0.25'] }],
    ['only min given', { a: { min: 98 } }, { a: ['98', '99', '100'] }],
    ['min above max leaves the member out', { a: { min: 5, max: 1, step: 1 }, b: { min: 1, max: 1 } }, { b: ['1'] }],
    ['zero step gives min alone', { a: { min: 3, max: 9, step: 0 } }, { a: ['3'] }],
    ['negative step gives min alone', { a: { min: 3, max: 9, step: -1 } }, { a: ['3'] }],
    ['null bounds take the defaults', { a: { min: 99, max: null, step: null } }, { a: ['99', '100'] }],
    ['a list of numbers and texts', { a: [1, 2.5, 'x', 1e-7] }, { a: ['1', '2.5', 'x', '1e-7'] }],
    ['an empty list is left out', { a: [], b: ['on'] }, { b: ['on'] }],
    ['neither list nor object is left out', { a: 7, b: 'x', c: null }, {}],
  ])('%s', (_name, ranges, want) => {
    expect(expand(ranges)).toEqual({ ok: true, ranges: want });
  });

  it('gives 1 to 100 for an empty range object', () => {
    const r = expand({ a: {} });
    expect(r.ok && r.ranges.a.length).toBe(100);
    expect(r.ok && [r.ranges.a[0], r.ranges.a[99]]).toEqual(['1', '100']);
  });

  it('keeps member order and a member named __proto__', () => {
    const r = expandParamRanges('{"z":[1],"__proto__":[2],"a":[3]}');
    expect(r.ok && Object.entries(r.ranges)).toEqual([['z', ['1']], ['__proto__', ['2']], ['a', ['3']]]);
  });

  it.each([['', {}], [null, {}], ['  ', {}]])('treats %j as no ranges', (text, want) => {
    expect(expandParamRanges(text as string | null)).toEqual({ ok: true, ranges: want });
  });

  it('refuses a huge range at once, without building it', () => {
    const started = performance.now();
    const r = expand({ big: { min: 0, max: 1e9, step: 1 } });
    expect(performance.now() - started).toBeLessThan(50);
    expect(r).toMatchObject({ ok: false, error: expect.stringContaining('big'), problem: { key: 'rangeTooMany', name: 'big' } });
  });

  it('accepts the largest range and refuses one value more', () => {
    expect(expand({ a: { min: 1, max: MAX_VALUES_PER_RANGE } }).ok).toBe(true);
    expect(expand({ a: { min: 0, max: MAX_VALUES_PER_RANGE } }).ok).toBe(false);
  });

  it('bounds the values of all ranges together', () => {
    const ranges: Record<string, unknown> = {};
    for (let i = 0; i <= MAX_VALUES_TOTAL / MAX_VALUES_PER_RANGE; i++) ranges[`p${i}`] = { min: 1, max: MAX_VALUES_PER_RANGE };
    const r = expand(ranges);
    expect(r.ok).toBe(false);
    expect(!r.ok && r.error).toContain(String(MAX_VALUES_TOTAL));
  });

  it.each([
    ['{not json', '有效的JSON'],
    ['[1,2]', 'JSON对象'],
    ['{"a":{"min":"x"}}', '不是数字'],
  ])('reports %s', (text, part) => {
    const r = expandParamRanges(text);
    expect(r.ok).toBe(false);
    expect(!r.ok && r.error).toContain(part);
  });
});

describe('decimalsOf', () => {
  it.each([[1, 0], [0.1, 1], [0.25, 2], [1e-7, 7], [2.5e-7, 8], [1e21, 0], [-0.05, 2]])('%d has %d', (n, d) => {
    expect(decimalsOf(n)).toBe(d);
  });
});
