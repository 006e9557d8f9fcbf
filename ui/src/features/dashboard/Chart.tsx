// An ECharts chart of the overview pages, with only the chart kinds and parts they draw. The
// status ring is drawn as SVG: its few shapes and texts are laid out as elements of the page.
import { useMemo, useState } from 'react';
import ReactEChartsCore from 'echarts-for-react/lib/core';
import { BarChart, PieChart } from 'echarts/charts';
import { GridComponent, LegendComponent, TooltipComponent } from 'echarts/components';
import * as echarts from 'echarts/core';
import { CanvasRenderer, SVGRenderer } from 'echarts/renderers';

echarts.use([BarChart, PieChart, GridComponent, LegendComponent, TooltipComponent, CanvasRenderer, SVGRenderer]);

export function Chart({
  option,
  height,
  testId,
  renderer = 'canvas',
}: {
  option: Record<string, unknown>;
  height: number;
  testId?: string;
  renderer?: 'canvas' | 'svg';
}) {
  // Marked once drawn to the end of its animation, for whoever waits for the finished chart.
  const [drawn, setDrawn] = useState(false);
  const onEvents = useMemo(() => ({ finished: () => setDrawn(true) }), []);
  return (
    <div data-testid={testId} data-drawn={drawn ? 'true' : 'false'}>
      <ReactEChartsCore
        echarts={echarts}
        option={option}
        notMerge
        opts={{ renderer }}
        onEvents={onEvents}
        style={{ height, width: '100%' }}
      />
    </div>
  );
}
