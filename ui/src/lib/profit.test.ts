// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { isProfit, realBestProfit } from './profit';

/** The engine's "no backtest succeeded yet" best profit: the lowest finite double. */
const NO_BEST = -Number.MAX_VALUE;

describe('no best yet', () => {
  it.each([
    [NO_BEST, null],
    [-1e301, null],
    [Number.NEGATIVE_INFINITY, null],
    [Number.NaN, null],
    [null, null],
    [undefined, null],
    ['12', null],
    [-250.25, -250.25],
    [0, 0],
  ])('realBestProfit(%s) is %s', (value, expected) => {
    expect(realBestProfit(value)).toBe(expected);
    expect(isProfit(value)).toBe(expected !== null);
  });
});
