import { describe, expect, it } from 'vitest';
import { categoryLabel, isForkable, nameMark, rangeTags } from './templateModel';

describe('template market texts', () => {
  it.each([
    ['趋势跟踪', '📈', '📈 趋势跟踪'],
    ['时段策略', '🕐', '🕐 时段策略'],
    ['其他', '📊', '其他'],
  ])('category %s', (category, mark, label) => {
    expect(nameMark(category)).toBe(mark);
    expect(categoryLabel(category)).toBe(label);
  });

  it('writes one tag per range', () => {
    expect(rangeTags({ Period: { min: 5, max: 50, step: 5 }, Lots: { min: 0.1, max: 1, step: 0.1 } }, 'zh')).toEqual([
      'Period: 5~50 (步长: 5)',
      'Lots: 0.1~1 (步长: 0.1)',
    ]);
    expect(rangeTags(null, 'en')).toEqual([]);
  });

  it.each([
    [{ id: 'builtin_trend_1', name: 'x' }, false],
    [{ id: 42, name: 'x' }, true],
    [{ id: 'a/b?c', name: 'x' }, true],
    [{ name: 'x' }, false],
  ])('%o forkable: %s', (t, yes) => expect(isForkable(t)).toBe(yes));
});
