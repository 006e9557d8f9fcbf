// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { languageTables } from '.';

function flatten(table: Record<string, Record<string, string>>) {
  return Object.entries(table).flatMap(([ns, keys]) => Object.entries(keys).map(([k, v]) => [`${ns}.${k}`, v] as const));
}

describe('language tables', () => {
  const zh = flatten(languageTables.zh);
  const en = flatten(languageTables.en);

  // The frame's twelve namespaces, and those of the pages that were written in one language only.
  const FRAME = ['app', 'nav', 'dashboard', 'optimization', 'backtest', 'settings', 'login', 'register', 'forgotPassword',
    'ai', 'notification', 'common'];
  const PAGES = ['createTask', 'replicate', 'serverErrors', 'notFound'];

  it('have the same keys in both languages, in the frame\'s namespaces and the pages\'', () => {
    expect(zh.map(([k]) => k)).toEqual(en.map(([k]) => k));
    expect(Object.keys(languageTables.zh).sort()).toEqual([...FRAME, ...PAGES].sort());
    expect(zh.filter(([k]) => FRAME.includes(k.split('.')[0])).length).toBeGreaterThanOrEqual(205);
  });

  it('keep the page texts that were Chinese literals unchanged in Chinese', () => {
    const t = languageTables.zh;
    expect([t.createTask.title, t.createTask.created, t.createTask.noTemplates]).toEqual([
      '新建优化任务', '优化任务已创建（本地）', '该类别暂无模板',
    ]);
    expect([t.replicate.title, t.replicate.noCode]).toEqual([
      '复刻EA', '先运行策略分析，然后点击"生成MQL5代码"按钮，AI将根据分析结果生成可编译的MQL5 EA源码',
    ]);
    expect([t.notFound.subTitle, t.notFound.backHome]).toEqual(['抱歉，您访问的页面不存在', '返回首页']);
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
