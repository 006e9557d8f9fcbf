// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  buildOptimizationConfig, buildParamRanges, cloudTaskBody, localTaskRecord, NUMBER_FIELDS, numberProblem, numericValues, readNumber, rowProblem, templateFields,
} from './taskForm';

describe('buildParamRanges', () => {
  it('stores step 1 for an empty or zero step, and a later row replaces an earlier one in place', () => {
    const text = JSON.stringify(buildParamRanges([
      { name: 'Fast', min: 5, max: 20, step: 0 },
      { name: 'Slow', min: 20, max: 50 },
      { name: 'Fast', min: 1, max: 9, step: 0.5 },
      { name: '', min: 1, max: 2 },
      { name: 'NoMax', min: 1 },
    ]));
    expect(text).toBe('{"Fast":{"min":1,"max":9,"step":0.5},"Slow":{"min":20,"max":50,"step":1}}');
  });
});

describe('buildOptimizationConfig', () => {
  it('writes its keys in order, without timeout and velocity when empty', () => {
    expect(JSON.stringify(buildOptimizationConfig({}))).toBe(
      '{"max_iterations":10,"population_size":20,"crossover_rate":0.7,"mutation_rate":0.15,"elite_count":2,"backtest_model":"MT-Precision"}');
  });
  it('keeps timeout and velocity in their places and whole numbers whole', () => {
    const text = JSON.stringify(buildOptimizationConfig({
      max_iterations: 12.4, population_size: 30, backtest_timeout: 90, pso_velocity_limit: 0.25, backtest_model: 'MT-Fast',
    }));
    expect(text).toBe('{"max_iterations":12,"population_size":30,"crossover_rate":0.7,"mutation_rate":0.15,"elite_count":2,' +
      '"backtest_timeout":90,"pso_velocity_limit":0.25,"backtest_model":"MT-Fast"}');
  });
});

describe('save records', () => {
  const values = { name: 'n', ea_name: 'Trend', symbol: 'EURUSD', timeframe: 'H1' };
  it('fills the store defaults and leaves an unchosen provider out', () => {
    const r = localTaskRecord(values);
    expect(r).toMatchObject({
      date_from: '2025.01.01', date_to: '2025.12.31', initial_deposit: 10000, parameters: '{}',
      ai_enhanced: false, description: '', optimization_algorithm: 'genetic', param_ranges: '{}',
    });
    expect('llm_provider' in r).toBe(false);
    expect('ea_file' in r).toBe(false);
  });
  it('sends the cloud the EA name as its file, an once schedule and a null provider', () => {
    expect(cloudTaskBody(values)).toMatchObject({ ea_file: 'Trend', schedule: { type: 'once' }, llm_provider: null, parameters: {} });
    expect(Object.keys(cloudTaskBody(values))).toEqual([
      'name', 'description', 'ea_name', 'ea_file', 'symbol', 'timeframe', 'date_from', 'date_to', 'initial_deposit',
      'parameters', 'param_ranges', 'optimization_algorithm', 'optimization_config', 'schedule', 'ai_enhanced', 'llm_provider']);
  });
});

describe('rowProblem', () => {
  it.each([
    [{ min: 1, max: 10, step: 1 }, null],
    [{ min: '1', max: '10', step: '' }, null],
    [{ min: 10, max: 1 }, { key: 'maxBelowMin' }],
    [{ min: 0, max: 1e6, step: 0.001 }, { key: 'tooManyValues', n: 1_000_000_001, max: 10_000 }],
    // A negative step is refused with its reason, not turned into the smallest step.
    [{ min: 1, max: 10, step: '-5' }, { key: 'stepPositive' }],
    [{ min: 1 }, null],
  ])('%j -> %j', (row, want) => {
    expect(rowProblem(row)).toEqual(want);
  });
});

describe('number fields', () => {
  it.each([
    ['', null], ['  42 ', 42], ['1e20', 1e20], ['-0.5', -0.5], ['.5', 0.5], [5000, 5000],
    ['abc', Number.NaN], ['12abc', Number.NaN], ['1,000', Number.NaN], ['0x10', Number.NaN],
  ])('reads %j as %s', (text, want) => expect(readNumber(text)).toEqual(want));

  it.each([
    // Letters in the deposit, a huge deposit, one under the least: each says what is wrong.
    ['abc', NUMBER_FIELDS.initial_deposit, { key: 'notNumber' }],
    ['1e20', NUMBER_FIELDS.initial_deposit, { key: 'aboveMax', max: 1_000_000_000 }],
    ['50', NUMBER_FIELDS.initial_deposit, { key: 'belowMin', min: 100 }],
    ['', NUMBER_FIELDS.initial_deposit, null],
    ['10.5', NUMBER_FIELDS.max_iterations, { key: 'notInteger' }],
    ['', NUMBER_FIELDS.range_value, { key: 'required' }],
    ['0.3', NUMBER_FIELDS.pso_velocity_limit, null],
  ])('%j against %j', (value, spec, want) => expect(numberProblem(value, spec)).toEqual(want));

  it('hands the store numbers, never the typed text', () => {
    const values = numericValues({
      name: 'x', initial_deposit: '2500', max_iterations: '12', backtest_timeout: '',
      param_ranges_list: [{ name: 'Fast', min: '5', max: '20', step: '' }],
    });
    expect(localTaskRecord(values)).toMatchObject({
      initial_deposit: 2500, param_ranges: '{"Fast":{"min":5,"max":20,"step":1}}',
    });
    expect(JSON.parse(localTaskRecord(values).optimization_config as string)).toMatchObject({ max_iterations: 12 });
  });
});

describe('templateFields', () => {
  it('names the task after the template and takes 30 and 50 when the template has no counts', () => {
    expect(templateFields({
      id: 'builtin_1', name: 'MA Cross', symbol: 'EURUSD', timeframe: 'H1', ea_name: 'MACross',
      param_ranges: { Fast: { min: 5, max: 20, step: 5 } }, optimization_config: {},
    })).toMatchObject({
      name: 'MA Cross - EURUSD H1', ea_name: 'MACross', max_iterations: 30, population_size: 50,
      param_ranges_list: [{ name: 'Fast', min: 5, max: 20, step: 5 }],
    });
  });
});
