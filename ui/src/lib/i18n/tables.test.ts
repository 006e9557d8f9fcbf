import { describe, expect, it } from 'vitest';
import { languageTables } from '.';

function flatten(table: Record<string, Record<string, string>>) {
  return Object.entries(table).flatMap(([ns, keys]) => Object.entries(keys).map(([k, v]) => [`${ns}.${k}`, v] as const));
}

describe('language tables', () => {
  const zh = flatten(languageTables.zh);
  const en = flatten(languageTables.en);

  it('have the same keys in the 12 namespaces', () => {
    expect(zh.map(([k]) => k)).toEqual(en.map(([k]) => k));
    expect(Object.keys(languageTables.zh)).toHaveLength(12);
  });

  it('have no empty text in either language', () => {
    for (const [key, text] of [...zh, ...en]) expect(text.trim(), key).not.toBe('');
  });

  it('hold the quoted texts the frame shows', () => {
    const t = languageTables;
    expect([t.zh.common.loginExpired, t.en.common.loginExpired]).toEqual([
      '登录已过期，请重新登录',
      'Session expired, please login again',
    ]);
    expect([t.zh.nav.aiAnalysis, t.en.nav.aiAnalysis]).toEqual(['复刻EA', 'Replicate EA']);
  });
});
