// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { loadResults, parametersOf, selectedInList, setFileName, sortByProfit, taskLabel } from './resultsModel';

const row = (id: number, task_id: number, profit: number) => ({ id, task_id, profit });

describe('sortByProfit', () => {
  it('puts the best profit first and keeps the loaded order of equal profits', () => {
    const rows = [row(1, 9, 5), row(2, 9, 50), row(3, 8, 50), row(4, 8, -3), row(5, 7, Number.NaN), row(6, 7, 50)];
    expect(sortByProfit(rows).map((r) => r.id)).toEqual([2, 3, 6, 1, 4, 5]);
    expect(rows.map((r) => r.id)).toEqual([1, 2, 3, 4, 5, 6]);
  });
});

describe('loadResults', () => {
  const store: Record<number, ReturnType<typeof row>[]> = {
    30: [row(31, 30, 10), row(32, 30, 20)],
    20: [row(21, 20, 20), row(22, 20, 99)],
    10: [row(11, 10, 20)],
  };
  const list = async (id: number) => store[id] ?? [];

  it('loads task by task, newest first, so the newer task wins a tie', async () => {
    const got = await loadResults([30, 20, 10], list);
    expect(got).toEqual({ rows: [row(22, 20, 99), row(32, 30, 20), row(21, 20, 20), row(11, 10, 20), row(31, 30, 10)], capped: false });
  });

  it('stops at the bound and says so', async () => {
    const asked: number[] = [];
    const got = await loadResults([30, 20, 10], async (id) => (asked.push(id), list(id)), 3);
    expect(got.capped).toBe(true);
    expect(got.rows.map((r) => r.id).sort()).toEqual([21, 31, 32]);
    expect(asked).toEqual([30, 20]);
  });

  it('passes a failing load on', async () => {
    await expect(loadResults([1], async () => Promise.reject('db closed'))).rejects.toBe('db closed');
  });
});

describe('selection and names', () => {
  it('compares only ticked rows still in the list, in list order', () => {
    const rows = [row(5, 1, 9), row(3, 1, 8), row(8, 1, 1)];
    expect(selectedInList(rows, [8, 42, 5]).map((r) => r.id)).toEqual([5, 8]);
  });
  it('names a task missing from the list by its id', () => {
    const names = new Map([[1, 'EURUSD均线']]);
    expect([taskLabel(names, 1), taskLabel(names, 2)]).toEqual(['EURUSD均线', '#2']);
    expect([setFileName('EURUSD均线', 1, 7), setFileName(undefined, 2, 0)]).toEqual(['EURUSD均线_iter7.set', 'task2_iter0.set']);
  });
});

describe('parametersOf', () => {
  it.each([
    [null, {}],
    ['', {}],
    ['{}', {}],
    ['{"a":"1","b":2}', { a: '1', b: '2' }],
  ])('%j gives %j', (text, want) => {
    expect(parametersOf(text)).toEqual(want);
  });
  it.each(['{bad', '[1]', '3'])('refuses %j', (text) => {
    expect(() => parametersOf(text)).toThrow();
  });
});
