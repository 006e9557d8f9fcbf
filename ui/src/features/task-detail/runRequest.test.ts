// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { buildRunRequest, runProblemText, testerDate, type RunnableTask } from './runRequest';
import { languageTables } from '../../lib/i18n';

const task = (over: Partial<RunnableTask> = {}): RunnableTask => ({
  id: 7,
  ea_name: 'Trend',
  symbol: 'EURUSD',
  timeframe: 'H1',
  date_from: '2025.02.01',
  date_to: '2025.03.01',
  initial_deposit: 5000,
  param_ranges: '{"Period":{"min":10,"max":14,"step":2},"Mode":["a","b"]}',
  optimization_algorithm: 'pso',
  optimization_config: JSON.stringify({
    max_iterations: 3, population_size: 6, crossover_rate: 0.7, mutation_rate: 0.15, elite_count: 2,
    backtest_timeout: 60, pso_velocity_limit: 0.4, backtest_model: 'MT-Fast',
  }),
  ...over,
});

describe('buildRunRequest', () => {
  it('takes every argument from the task and its stored texts', () => {
    expect(buildRunRequest(task())).toEqual({
      ok: true,
      request: {
        taskId: 7, eaName: 'Trend', symbol: 'EURUSD', timeframe: 'H1', dateFrom: '2025.02.01', dateTo: '2025.03.01',
        initialDeposit: 5000, paramRanges: { Period: ['10', '12', '14'], Mode: ['a', 'b'] }, algorithm: 'pso',
        maxIterations: 3, populationSize: 6, backtestTimeout: 60, psoVelocityLimit: 0.4, backtestModel: 'MT-Fast',
      },
    });
  });

  it('uses the defaults for an empty configuration and leaves timeout and velocity out', () => {
    const r = buildRunRequest(task({ optimization_config: '', optimization_algorithm: '', initial_deposit: 0, date_from: '', date_to: null }));
    expect(r.ok).toBe(true);
    if (!r.ok) return;
    expect(r.request).toMatchObject({
      maxIterations: 10, populationSize: 20, backtestModel: 'MT-Precision', algorithm: 'genetic',
      initialDeposit: 10000, dateFrom: '2024.01.01', dateTo: '2024.12.31',
    });
    expect('backtestTimeout' in r.request).toBe(false);
    expect('psoVelocityLimit' in r.request).toBe(false);
  });

  it.each([
    [{ max_iterations: 0, population_size: 0, backtest_timeout: 0, pso_velocity_limit: 0 },
      { maxIterations: 10, populationSize: 20, backtestModel: 'MT-Precision' }],
    [{ max_iterations: 10.6, population_size: 5.2, backtest_timeout: 90.4 },
      { maxIterations: 11, populationSize: 5, backtestTimeout: 90, backtestModel: 'MT-Precision' }],
    [{ backtest_timeout: -5, pso_velocity_limit: 0.3 },
      { maxIterations: 10, populationSize: 20, psoVelocityLimit: 0.3, backtestModel: 'MT-Precision' }],
  ])('sends whole numbers where the command takes integers: %j', (config, want) => {
    const r = buildRunRequest(task({ optimization_config: JSON.stringify(config) }));
    const { taskId: _t, eaName: _e, symbol: _s, timeframe: _f, dateFrom: _a, dateTo: _b, initialDeposit: _d,
      paramRanges: _p, algorithm: _g, ...numbers } = r.ok ? r.request : ({} as never);
    expect(numbers).toEqual(want);
  });

  it.each([
    [{ optimization_config: '{oops' }, '优化配置'],
    [{ param_ranges: '{oops' }, '参数范围'],
    [{ param_ranges: '{"a":{"min":0,"max":1e9}}' }, '取值过多'],
  ])('fails with a message for %j', (over, part) => {
    const r = buildRunRequest(task(over));
    expect(r.ok).toBe(false);
    expect(!r.ok && r.error).toContain(part);
  });

  it.each([['{}'], [''], ['{"Lots":{"min":1,"max":0,"step":1}}']])('refuses a task without parameter ranges (%j)', (ranges) => {
    const r = buildRunRequest(task({ param_ranges: ranges }));
    expect(r.ok ? null : r.problem.key).toBe('noRanges');
  });
});

describe('the reasons in the chosen language', () => {
  it.each([
    ['zh', { param_ranges: '{"a":{"min":0,"max":1e9}}' }, '参数 a 的取值过多（1000000001 个，最多 10000 个），请增大步长或缩小范围'],
    ['en', { param_ranges: '{"a":{"min":0,"max":1e9}}' }, 'Parameter a has too many values (1000000001, at most 10000); use a larger step or a smaller range'],
    ['en', { param_ranges: '{}' }, 'This task has no parameter ranges, so there is nothing to optimise: create a task with parameter ranges'],
    ['en', { param_ranges: '[1]' }, 'The parameter ranges are not a JSON object'],
  ] as const)('%s: %j', (lang, over, text) => {
    const r = buildRunRequest(task(over));
    expect(r.ok ? null : runProblemText(r.problem, languageTables[lang])).toBe(text);
  });
});

describe('testerDate', () => {
  it.each([
    ['2025-01-05', '2025.01.05'],
    ['2025/1/5', '2025.01.05'],
    ['2025.12.31', '2025.12.31'],
    ['', 'fallback'],
    ['next monday', 'next monday'],
  ])('%s becomes %s', (text, want) => {
    expect(testerDate(text, 'fallback')).toBe(want);
  });
});
