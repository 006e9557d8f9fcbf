// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { MAX_IMAGE_BYTES, MAX_SET_BYTES, looksLikeSetText, mq5FileName, setFileKind, sizeError } from './inputFiles';

describe('input file rules', () => {
  it.each([
    ['Trend.set', 'set'],
    ['Trend.SET', 'try-text'],
    ['Trend.ex5', 'try-text'],
    ['Trend.set.bak', 'try-text'],
  ])('%s is read as %s', (name, kind) => {
    expect(setFileKind(name)).toBe(kind);
  });

  it.each([
    ['Period=14\nLots=0.1', true],
    ['', false],
    ['no inputs here', false],
    ['MZ\0\0\0binary=junk', false],
  ])('text %j reads as set inputs: %s', (text, want) => {
    expect(looksLikeSetText(text)).toBe(want);
  });

  it('bounds each kind of file', () => {
    expect(sizeError('set', MAX_SET_BYTES)).toBeNull();
    expect(sizeError('set', MAX_SET_BYTES + 1)).toContain('文件过大');
    expect(sizeError('image', MAX_IMAGE_BYTES + 1)).toContain('5 MB');
  });

  it('names the code download after the EA, safely', () => {
    expect([mq5FileName('Trend'), mq5FileName(null), mq5FileName('a/b:c')]).toEqual(['Trend.mq5', 'ReplicatedEA.mq5', 'a_b_c.mq5']);
  });
});
