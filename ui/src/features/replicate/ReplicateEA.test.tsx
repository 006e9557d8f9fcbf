import { fireEvent, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { defaultSettings, useAppStore } from '../../lib/store';
import { installFakeFetch, jsonReply } from '../../testing/fakeFetch';
import { installMockBridge } from '../../testing/mockBridge';
import { renderPage } from '../../testing/render';
import { ReplicateEA } from './ReplicateEA';

const parsed = {
  ea_name: 'Trend',
  parameters: { Period: '14' },
  typed_parameters: [{ name: 'Period', value: '14', param_type: 'int_period', comment: '周期', group: '' }],
  total_count: 1,
  groups: [],
};

const REPORT = '# 报告\n\n<b data-testid="raw">raw</b>\n\n| 项目 | 结果 |\n|---|---|\n| 类型 | 趋势 |\n\n[docs](https://example.com/a) and [bad](javascript:alert(1))';

function choose(testId: string, file: File) {
  const input = screen.getByTestId(testId).closest('.ant-upload')!.querySelector('input[type=file]')!;
  fireEvent.change(input, { target: { files: [file] } });
}

describe('ReplicateEA', () => {
  it('parses a .set file, sends only ticked sources and renders the report without raw HTML', async () => {
    const bridge = installMockBridge({ parse_set_file: () => parsed });
    const { calls } = installFakeFetch(() =>
      jsonReply({ code: 200, data: { analysis_result: { strategy_type: 'trend', confidence: 0.876 }, markdown_report: REPORT } }),
    );
    renderPage(<ReplicateEA />, '/analysis');
    choose('set-upload', new File(['Period=14\n'], 'Trend.set'));
    expect(await screen.findByTestId('parsed-tag', {}, { timeout: 8000 })).toHaveTextContent('已解析: Trend (1参数)');
    expect(bridge.callsOf('parse_set_file')).toEqual([{ content: 'Period=14\n' }]);

    // A trade log loaded and then unticked stays out of the request.
    fireEvent.click(screen.getByTestId('use-log'));
    choose('log-upload', new File(['time,profit'], 'log.csv'));
    await screen.findByText('已加载: log.csv');
    fireEvent.click(screen.getByTestId('use-log'));

    fireEvent.click(screen.getByTestId('analyse'));
    await waitFor(() => expect(calls).toHaveLength(1));
    expect(calls[0].url).toMatch(/\/api\/v1\/ea\/replicate$/);
    expect(calls[0].body).toEqual({
      ea_name: 'Trend', parameters: { Period: '14' }, parameter_comments: { Period: '周期' }, workflow_mode: 'comprehensive',
    });
    const report = await screen.findByTestId('report', {}, { timeout: 8000 });
    expect(report).toHaveClass('markdown-body');
    expect(report.querySelector('h1')).toHaveTextContent('报告');
    expect(report.querySelector('b')).toBeNull();
    expect(report.querySelector('table td')).toHaveTextContent('类型');
    const links = report.querySelectorAll('a');
    expect(links[0]).toHaveAttribute('target', '_blank');
    expect(links[1].getAttribute('href') ?? '').not.toMatch(/^javascript:/);
  });

  it('asks for the EA list again at the next focus after an empty answer', async () => {
    let answers = 0;
    const bridge = installMockBridge({ get_mt5_ea_list: () => (++answers === 1 ? [] : [{ name: 'TrendEA' }]) });
    useAppStore.setState({ settings: { ...defaultSettings, mt5Path: '/terminal' } });
    try {
      renderPage(<ReplicateEA />, '/analysis');
      const select = within(await screen.findByTestId('extract-ea')).getByRole('combobox');
      const box = screen.getByTestId('extract-ea');
      fireEvent.focus(select);
      await waitFor(() => expect(bridge.callsOf('get_mt5_ea_list')).toHaveLength(1));
      // The select shows that the list is being read until its answer has come.
      await waitFor(() => expect(box.querySelector('.ant-select-arrow-loading')).toBeNull());
      // The select takes a blur a moment later; a focus is a new one only once it has.
      fireEvent.blur(select);
      await waitFor(() => expect(box).not.toHaveClass('ant-select-focused'));
      fireEvent.focus(select);
      await waitFor(() => expect(bridge.callsOf('get_mt5_ea_list')).toHaveLength(2));
      await waitFor(() => expect(box.querySelector('.ant-select-arrow-loading')).toBeNull());
      fireEvent.mouseDown(select);
      expect(await screen.findByTitle('TrendEA')).toBeInTheDocument();
      // A list that came is not asked for again.
      fireEvent.blur(select);
      await waitFor(() => expect(box).not.toHaveClass('ant-select-focused'));
      fireEvent.focus(select);
      expect(bridge.callsOf('get_mt5_ea_list')).toHaveLength(2);
    } finally {
      useAppStore.setState({ settings: { ...defaultSettings } });
    }
  });

  it('does not parse a compiled file read as text', async () => {
    const bridge = installMockBridge({ parse_set_file: () => parsed });
    renderPage(<ReplicateEA />, '/analysis');
    choose('set-upload', new File(['MZ\0\0a=b'], 'Trend.ex5'));
    expect(await screen.findByText('EX5文件需要通过MT5提取参数，请使用下方"从MT5提取"功能', {}, { timeout: 8000 })).toBeInTheDocument();
    expect(bridge.callsOf('parse_set_file')).toHaveLength(0);
  });

  it('shows an inline optimisation line as its value and range, in the chosen language', async () => {
    window.localStorage.setItem('quorvex-lang', 'en');
    // What the native reader gives for "StopLoss=300||100||50||800||Y": the whole text as the value.
    installMockBridge({
      parse_set_file: () => ({
        ea_name: 'Grid', parameters: { StopLoss: '300||100||50||800||Y' }, total_count: 1, groups: ['General'],
        typed_parameters: [{ name: 'StopLoss', value: '300||100||50||800||Y', param_type: 'string', comment: null, group: 'General' }],
      }),
    });
    installFakeFetch(() => jsonReply({ code: 200, data: {} }));
    try {
      renderPage(<ReplicateEA />, '/analysis');
      expect(await screen.findByText('Replicate EA')).toBeInTheDocument();
      choose('set-upload', new File(['StopLoss=300||100||50||800||Y\n'], 'Grid.set'));
      expect(await screen.findByTestId('parsed-tag', {}, { timeout: 8000 })).toHaveTextContent('Parsed: Grid (1 inputs)');
      const row = screen.getByText('StopLoss').closest('tr')!;
      expect(row.textContent).toContain('300');
      expect(row.textContent).not.toContain('||');
      expect(row.textContent).toContain('int');
      expect(within(row).getByTestId('param-range')).toHaveTextContent('100 .. 800 / 50Optimized');
    } finally {
      window.localStorage.removeItem('quorvex-lang');
    }
  });
});
