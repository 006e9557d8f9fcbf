// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { aiRequestBody, configuredIterations, suggestionParameters, suggestionText, todayStamp } from './taskActions';

describe('AI suggestion', () => {
  it('sends the last ten results with drawdown named as the server reads it', () => {
    const results = Array.from({ length: 12 }, (_, i) => ({ profit: i, max_drawdown: i * 2, win_rate: 50, total_trades: 10 }));
    const body = aiRequestBody({ ea_name: 'Trend', param_ranges: '{"P":{"min":1,"max":3,"step":1}}' }, { P: '2' }, results);
    expect(Object.keys(body)).toEqual(['current_parameters', 'param_ranges', 'backtest_results', 'strategy_type']);
    expect(body.backtest_results).toHaveLength(10);
    expect(body.backtest_results[0]).toEqual({ profit: 2, drawdown: 4, win_rate: 50, total_trades: 10 });
    expect(body.param_ranges).toEqual({ P: { min: 1, max: 3, step: 1 } });
    expect(aiRequestBody({ ea_name: 'X', param_ranges: '' }, {}, []).param_ranges).toEqual({});
  });

  it.each([
    [{ suggested_parameters: { P: 3 } }, '{\n  "P": 3\n}'],
    [{ analysis: 'raise P' }, 'raise P'],
    [{ other: 1 }, null],
    [null, null],
  ])('reply data %j gives the text %j', (data, want) => {
    expect(suggestionText(data)).toBe(want);
  });

  it.each([
    ['{"suggested_parameters":{"P":3,"On":true,"Mode":"a"}}', { P: '3', On: 'true', Mode: 'a' }],
    ['{"P":1.5}', { P: '1.5' }],
    ['not json', null],
    ['[1,2]', null],
    ['{"suggested_parameters":[1]}', null],
  ])('%s applies as %j', (text, want) => {
    expect(suggestionParameters(text)).toEqual(want);
  });
});

describe('todayStamp', () => {
  it('uses the UTC date', () => {
    expect(todayStamp(new Date(Date.UTC(2026, 0, 5, 23, 59)))).toBe('20260105');
  });
});

describe('configuredIterations', () => {
  it.each([['{"max_iterations":3}', 3], ['{"max_iterations":0}', 10], ['', 10], [null, 10], ['{bad', 10]])('%j gives %d', (text, n) => {
    expect(configuredIterations(text)).toBe(n);
  });
});
