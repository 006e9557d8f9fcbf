// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { inferParamType, rangeText, readInlineRanges, splitInlineRange } from './setInputs';

describe('splitInlineRange', () => {
  it.each([
    ['300||100||50||800||Y', { value: '300', range: { enabled: true, start: '100', step: '50', stop: '800' } }],
    ['0.1||0.01||0.01||1.0||N', { value: '0.1', range: { enabled: false, start: '0.01', step: '0.01', stop: '1.0' } }],
    ['300', null],
    ['a||b', null],
    ['1||2||3||4||X', null],
    ['1||2||3||4||5||Y', null],
  ])('%s', (text, want) => expect(splitInlineRange(text)).toEqual(want));
});

describe('readInlineRanges', () => {
  it('reads an inline optimisation line as its value, its type and its range', () => {
    const parsed = {
      ea_name: 'Grid',
      parameters: { StopLoss: '300||100||50||800||Y', Lots: '0.1||0.01||0.01||1||N', Comment: 'a||b' },
      typed_parameters: [
        { name: 'StopLoss', value: '300||100||50||800||Y', param_type: 'string', group: 'General' },
        { name: 'Lots', value: '0.1||0.01||0.01||1||N', param_type: 'string' },
        { name: 'Comment', value: 'a||b', param_type: 'string' },
      ],
    };
    const got = readInlineRanges(parsed);
    expect(got.parameters).toEqual({ StopLoss: '300', Lots: '0.1', Comment: 'a||b' });
    expect(got.typed_parameters?.[0]).toEqual({
      name: 'StopLoss', value: '300', param_type: 'int', group: 'General',
      optimization: { enabled: true, start: '100', step: '50', stop: '800' },
    });
    expect(got.typed_parameters?.[1]).toMatchObject({ value: '0.1', param_type: 'double_volume', optimization: { enabled: false } });
    expect(got.typed_parameters?.[2]).toEqual(parsed.typed_parameters[2]);
    expect(rangeText(got.typed_parameters?.[0].optimization)).toBe('100 .. 800 / 50');
  });
});

describe('inferParamType', () => {
  it.each([
    ['UseTrail', '1', 'bool'], ['MaPeriod', '14', 'int_period'], ['MagicNumber', '7', 'int_id'], ['StopLoss', '300', 'int'],
    ['Lots', '0.1', 'double_volume'], ['TakeProfit', '1.5', 'double_distance'], ['Ratio', '0.5', 'double'],
    ['Mode', 'a,b', 'enum'], ['Colour', 'clrRed', 'color'], ['Comment', 'hello', 'string'],
  ])('%s=%s is %s', (name, value, type) => expect(inferParamType(name, value)).toBe(type));
});
