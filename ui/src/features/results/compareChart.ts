// The comparison chart's option: one small bar chart per metric, side by side, each on its own
// value axis (a profit in millions and a win rate cannot share one), one colour per result.

export interface Compared {
  id: number;
  iteration: number;
  profit: number;
  win_rate: number;
  max_drawdown: number;
  drawdown_percent?: number | null;
  total_trades: number;
}

/** Series colours: the first two as before, then colours distinct from both in either theme. */
export const SERIES_COLOURS = ['#00d4ff', '#52c41a', '#faad14', '#ff4d8f', '#9254de', '#13c2c2', '#fa541c', '#2f54eb'];

export const seriesColour = (i: number) => SERIES_COLOURS[i % SERIES_COLOURS.length];

export const seriesName = (r: { id: number; iteration: number }) => `#${r.id} iter${r.iteration}`;

/** An axis label short enough for a narrow chart: 1234567 gives "1.23M", -45600 "-45.6k". */
export function compactNumber(v: number): string {
  if (!Number.isFinite(v)) return '-';
  const abs = Math.abs(v);
  const scaled = (d: number, unit: string) => `${Number((v / d).toPrecision(3))}${unit}`;
  if (abs >= 1e9) return scaled(1e9, 'B');
  if (abs >= 1e6) return scaled(1e6, 'M');
  if (abs >= 1e4) return scaled(1e3, 'k');
  return String(Number(v.toPrecision(4)));
}

export interface MetricLabels {
  profit: string;
  winRate: string;
  drawdown: string;
  totalTrades: string;
}

interface Metric {
  label: string;
  unit: '' | '%';
  value: (r: Compared) => number;
}

const hasShare = (r: Compared) => typeof r.drawdown_percent === 'number' && r.drawdown_percent !== 0;

/** The four metrics; the drawdown as a share of the balance when every result has one. */
export function metricsOf(labels: MetricLabels, results: readonly Compared[]): Metric[] {
  const share = results.length > 0 && results.every(hasShare);
  return [
    { label: labels.profit, unit: '', value: (r) => r.profit },
    { label: labels.winRate, unit: '%', value: (r) => r.win_rate },
    // A share of the balance compares across deposits; the money amount when a report gave none.
    share
      ? { label: `${labels.drawdown} %`, unit: '%', value: (r) => r.drawdown_percent as number }
      : { label: labels.drawdown, unit: '', value: (r) => r.max_drawdown },
    { label: labels.totalTrades, unit: '', value: (r) => r.total_trades },
  ];
}

export function compareChartOption(
  results: readonly Compared[],
  labels: MetricLabels,
  colours: { text: string; border: string },
): Record<string, unknown> {
  const metrics = metricsOf(labels, results);
  const n = metrics.length;
  const gap = 2;
  const width = (100 - gap * (n + 1)) / n;
  return {
    tooltip: { trigger: 'axis', axisPointer: { type: 'shadow' } },
    legend: { top: 0, type: 'scroll', textStyle: { color: colours.text } },
    grid: metrics.map((_, k) => ({
      left: `${gap + k * (width + gap)}%`,
      width: `${width}%`,
      top: 40,
      bottom: 8,
      containLabel: true,
    })),
    xAxis: metrics.map((m, k) => ({
      type: 'category',
      gridIndex: k,
      data: [m.label],
      axisLabel: { color: colours.text },
      axisLine: { lineStyle: { color: colours.text } },
    })),
    yAxis: metrics.map((m, k) => ({
      type: 'value',
      gridIndex: k,
      axisLabel: { color: colours.text, formatter: (v: number) => `${compactNumber(v)}${m.unit}` },
      splitLine: { lineStyle: { color: colours.border } },
    })),
    series: metrics.flatMap((m, k) =>
      results.map((r, i) => ({
        name: seriesName(r),
        type: 'bar',
        xAxisIndex: k,
        yAxisIndex: k,
        itemStyle: { color: seriesColour(i) },
        data: [m.value(r)],
        tooltip: { valueFormatter: (v: number) => `${compactNumber(v)}${m.unit}` },
      })),
    ),
  };
}
