// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { compactNumber, compareChartOption, seriesColour } from './compareChart';
import { drawdownText } from './resultsModel';

const labels = { profit: 'P', winRate: 'W', drawdown: 'D', totalTrades: 'T' };
const colours = { text: '#aaa', border: '#bbb' };
const result = (id: number, extra: Record<string, unknown> = {}) => ({
  id, iteration: id, profit: 1_881_910, win_rate: 61.5, max_drawdown: 18819.1, drawdown_percent: 12.5, total_trades: 40, ...extra,
});

describe('drawdownText', () => {
  it.each([
    [{ max_drawdown: 1881910, drawdown_percent: 18.82 }, '1881910.00 (18.82%)'],
    // The store writes 0 when the report gave no share: the money amount alone, never with "%".
    [{ max_drawdown: 1881910, drawdown_percent: 0 }, '1881910.00'],
    [{ max_drawdown: 250.5, drawdown_percent: null }, '250.50'],
    [{ max_drawdown: 0, drawdown_percent: 0 }, '0.00'],
  ])('%j reads %s', (row, text) => {
    expect(drawdownText(row)).toBe(text);
  });
});

describe('compactNumber', () => {
  it.each([
    [1_881_910, '1.88M'], [-45_600, '-45.6k'], [61.5, '61.5'], [0, '0'], [2.5e9, '2.5B'], [9999, '9999'], [0.123456, '0.1235'],
  ])('%d as %s', (v, text) => expect(compactNumber(v)).toBe(text));
});

describe('compareChartOption', () => {
  it('draws each metric on its own axis with one distinct colour per result', () => {
    const option = compareChartOption([result(1), result(2), result(3)], labels, colours) as {
      yAxis: { gridIndex: number; axisLabel: { formatter: (v: number) => string } }[];
      series: { name: string; yAxisIndex: number; itemStyle: { color: string }; data: number[] }[];
      grid: unknown[];
    };
    expect(option.grid).toHaveLength(4);
    expect(option.yAxis.map((a) => a.gridIndex)).toEqual([0, 1, 2, 3]);
    const colourOf = new Map(option.series.map((s) => [s.name, s.itemStyle.color]));
    expect([...colourOf.keys()]).toEqual(['#1 iter1', '#2 iter2', '#3 iter3']);
    expect(new Set(colourOf.values()).size).toBe(3);
    expect(seriesColour(0)).toBe('#00d4ff');
    // Profit and win rate never share an axis; the labels stay short and say their unit.
    const onAxis = (k: number) => option.series.filter((s) => s.yAxisIndex === k).map((s) => s.data[0]);
    expect(onAxis(0)).toEqual([1_881_910, 1_881_910, 1_881_910]);
    expect(onAxis(1)).toEqual([61.5, 61.5, 61.5]);
    expect(onAxis(2)).toEqual([12.5, 12.5, 12.5]);
    expect(option.yAxis[0].axisLabel.formatter(2_000_000)).toBe('2M');
    expect(option.yAxis[1].axisLabel.formatter(60)).toBe('60%');
  });

  it('compares drawdowns in money, without "%", when a result has no share', () => {
    const option = compareChartOption([result(1), result(2, { drawdown_percent: 0 })], labels, colours) as {
      yAxis: { axisLabel: { formatter: (v: number) => string } }[];
      series: { yAxisIndex: number; data: number[] }[];
    };
    expect(option.series.filter((s) => s.yAxisIndex === 2).map((s) => s.data[0])).toEqual([18819.1, 18819.1]);
    expect(option.yAxis[2].axisLabel.formatter(20000)).toBe('20k');
  });
});
