// The comparison chart, loaded only when the comparison dialog draws it: ECharts with just the
// bar chart and the parts it uses.
import { useMemo, useState } from 'react';
import ReactEChartsCore from 'echarts-for-react/lib/core';
import { BarChart } from 'echarts/charts';
import { GridComponent, LegendComponent, TooltipComponent } from 'echarts/components';
import * as echarts from 'echarts/core';
import { CanvasRenderer } from 'echarts/renderers';

echarts.use([BarChart, GridComponent, LegendComponent, TooltipComponent, CanvasRenderer]);

export default function CompareChart({ option }: { option: Record<string, unknown> }) {
  // Marked once drawn to the end of its animation, for whoever waits for the finished chart.
  const [drawn, setDrawn] = useState(false);
  const onEvents = useMemo(() => ({ finished: () => setDrawn(true) }), []);
  return (
    <div data-testid="compare-chart" data-drawn={drawn ? 'true' : 'false'}>
      <ReactEChartsCore echarts={echarts} option={option} notMerge onEvents={onEvents} style={{ height: 300, width: '100%' }} />
    </div>
  );
}
