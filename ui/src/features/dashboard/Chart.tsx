// An ECharts chart of the overview pages, with only the chart kinds and parts they draw. The
// status ring is drawn as SVG: its few shapes and texts are laid out as elements of the page.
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
  return (
    <div data-testid={testId}>
      <ReactEChartsCore echarts={echarts} option={option} notMerge opts={{ renderer }} style={{ height, width: '100%' }} />
    </div>
  );
}
