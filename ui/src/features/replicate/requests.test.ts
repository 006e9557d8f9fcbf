// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { analysisRequest, codeRequest, confidenceText, type ParsedSetFile, type Sources } from './requests';

const parsed: ParsedSetFile = {
  ea_name: 'Trend',
  parameters: { Period: '14', Lots: '0.1' },
  typed_parameters: [
    { name: 'Period', value: '14', param_type: 'int_period', comment: '均线周期' },
    { name: 'Lots', value: '0.1', param_type: 'double_volume', comment: '' },
  ],
  total_count: 2,
};
const sources = (over: Partial<Sources> = {}): Sources => ({
  parsed, tradeLog: 'time,profit\n1,2', image: 'data:image/png;base64,AAAA', useSet: true, useLog: true, useImage: true, ...over,
});

describe('analysisRequest', () => {
  it('optimize sends the inputs and comments to analyze-set, nothing else', () => {
    expect(analysisRequest('optimize', sources())).toEqual({
      ok: true, path: '/ea/analyze-set',
      body: { ea_name: 'Trend', parameters: { Period: '14', Lots: '0.1' }, parameter_comments: { Period: '均线周期' } },
    });
  });

  it('comprehensive sends every ticked source with the mode', () => {
    expect(analysisRequest('comprehensive', sources())).toEqual({
      ok: true, path: '/ea/replicate',
      body: {
        ea_name: 'Trend', parameters: parsed.parameters, parameter_comments: { Period: '均线周期' },
        trade_log: 'time,profit\n1,2', image_base64: 'data:image/png;base64,AAAA', workflow_mode: 'comprehensive',
      },
    });
  });

  it('reverse with only a trade log has no parameters and an unknown EA', () => {
    const r = analysisRequest('reverse', sources({ parsed: null, image: null }));
    expect(r).toEqual({ ok: true, path: '/ea/replicate', body: { ea_name: 'Unknown EA', trade_log: 'time,profit\n1,2', workflow_mode: 'reverse' } });
  });

  it('leaves out sources whose tick box is cleared, though loaded', () => {
    const r = analysisRequest('visual', sources({ useLog: false, useSet: false }));
    expect(r.ok && r.body).toEqual({ ea_name: 'Unknown EA', image_base64: 'data:image/png;base64,AAAA', workflow_mode: 'visual' });
  });

  it('leaves parameter_comments out when no input has a comment', () => {
    const bare = { ...parsed, typed_parameters: [{ name: 'A', value: '1', param_type: 'int' }] };
    const r = analysisRequest('optimize', sources({ parsed: bare }));
    expect(r.ok && 'parameter_comments' in r.body).toBe(false);
  });

  it.each([
    ['optimize with only a screenshot', 'optimize', sources({ parsed: null, tradeLog: null }), '请先上传SET文件或从MT5提取参数'],
    ['comprehensive without inputs', 'comprehensive', sources({ parsed: null }), '请先上传SET文件或从MT5提取参数'],
    ['nothing at all', 'reverse', sources({ parsed: null, tradeLog: null, image: null }), '请至少选择一个输入源并上传数据'],
    ['only unticked sources', 'visual', sources({ useSet: false, useLog: false, useImage: false }), '请至少选择一个输入源并上传数据'],
  ] as const)('refuses %s', (_what, mode, s, warning) => {
    expect(analysisRequest(mode, s)).toEqual({ ok: false, warning });
  });
});

describe('codeRequest and confidence', () => {
  it('prefers the replication result and names the EA', () => {
    expect(codeRequest({ a: 1 }, { b: 2 }, 'Trend')).toEqual({ strategy_result: { a: 1 }, ea_name: 'Trend' });
    expect(codeRequest(null, { b: 2 }, '')).toEqual({ strategy_result: { b: 2 }, ea_name: 'ReplicatedEA' });
  });
  it.each([[0.876, '88%'], [undefined, '0%'], [1, '100%']])('%j shows %s', (c, want) => {
    expect(confidenceText(c)).toBe(want);
  });
});
