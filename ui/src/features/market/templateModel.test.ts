// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { categoryLabel, communityOnly, isForkable, nameMark, rangeTags } from './templateModel';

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

describe('communityOnly', () => {
  it('leaves out the built-ins the server lists among the shared templates', () => {
    const list = [
      { id: 'builtin_ma', name: 'MA', is_builtin: true },
      { id: 'b2', name: 'marked', is_builtin: true },
      { id: 'builtin_x', name: 'by id' },
      { id: '17', name: 'shared', is_builtin: false },
      { id: 18, name: 'shared too' },
    ];
    expect(communityOnly(list).map((t) => t.name)).toEqual(['shared', 'shared too']);
  });
});
