// The replication page: an EA's inputs (a `.set` file or extracted through the terminal), a
// trade log and a chart screenshot, analysed by the cloud server, which can then write MQL5
// source for an EA that replicates the strategy.
import { useRef, useState, type ReactNode } from 'react';
import {
  Alert, Button, Card, Checkbox, Col, Descriptions, Divider, Radio, Row, Select, Space, Table, Tabs, Tag, Typography, Upload,
} from 'antd';
import { CodeOutlined, ExperimentOutlined, EyeOutlined, SearchOutlined, SettingOutlined, UploadOutlined } from '@ant-design/icons';
import ReactMarkdown from 'react-markdown';
import remarkGfm from 'remark-gfm';
import { apiClient } from '../../lib/api/client';
import { downloadText } from '../../lib/download';
import { failureText, toast } from '../../lib/feedback';
import { useAppStore } from '../../lib/store';
import { rangeText, readInlineRanges } from './setInputs';
import { looksLikeSetText, mq5FileName, setFileKind, sizeError } from './inputFiles';
import { analysisRequest, codeRequest, confidenceText, hasInput, type ParsedSetFile, type Sources, type TypedParameter, type WorkflowMode } from './requests';

const MODES: { value: WorkflowMode; label: string; icon: ReactNode; description: string }[] = [
  { value: 'optimize', label: '参数优化', icon: <SettingOutlined />, description: '已有EA参数，优化参数组合' },
  { value: 'reverse', label: '策略逆向', icon: <SearchOutlined />, description: '从交易日志逆向推断策略' },
  { value: 'visual', label: '视觉复刻', icon: <EyeOutlined />, description: '从K线截图识别并复刻策略' },
  { value: 'comprehensive', label: '综合复刻', icon: <ExperimentOutlined />, description: '多源输入，AI融合分析（推荐）' },
];

const TYPE_COLOURS: Record<string, string> = {
  int_period: 'blue', int_id: 'cyan', double_volume: 'orange', double_distance: 'red', float: 'orange',
  datetime: 'magenta', bool: 'green', color: 'purple', enum: 'geekblue',
};

interface StrategyAnalysis {
  strategy_type?: string;
  confidence?: number;
  strategy_description?: string;
  risk_characteristics?: string[];
  optimization_suggestions?: string[];
}

interface ReplicationResult {
  analysis_result?: StrategyAnalysis;
  markdown_report?: string;
  [key: string]: unknown;
}

/** Links of the server's report leave the window: opened as a new top-level browsing context. */
function ReportLink({ href, children }: { href?: string; children?: ReactNode }) {
  return (
    <a
      href={href}
      target="_blank"
      rel="noopener noreferrer"
      onClick={(e) => {
        e.preventDefault();
        if (href && /^https?:\/\//i.test(href)) window.open(href, '_blank', 'noopener,noreferrer');
      }}
    >
      {children}
    </a>
  );
}

function readFile(file: File, as: 'text' | 'dataUrl'): Promise<string> {
  return new Promise<string>((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error);
    if (as === 'text') reader.readAsText(file);
    else reader.readAsDataURL(file);
  });
}
const readText = (file: File) => readFile(file, 'text');
const readDataUrl = (file: File) => readFile(file, 'dataUrl');

export function ReplicateEA() {
  const mt5Path = useAppStore((s) => s.settings.mt5Path);
  const [useSet, setUseSet] = useState(true);
  const [useLog, setUseLog] = useState(false);
  const [useImage, setUseImage] = useState(false);
  const [parsed, setParsed] = useState<ParsedSetFile | null>(null);
  const [tradeLog, setTradeLog] = useState<{ text: string; name: string } | null>(null);
  const [image, setImage] = useState<{ url: string; name: string } | null>(null);
  const [mode, setMode] = useState<WorkflowMode>('comprehensive');
  const [analysis, setAnalysis] = useState<StrategyAnalysis | null>(null);
  const [result, setResult] = useState<ReplicationResult | null>(null);
  const [code, setCode] = useState<string | null>(null);
  const [eas, setEas] = useState<{ name: string }[]>([]);
  const [ea, setEa] = useState<string | undefined>(undefined);
  const [reading, setReading] = useState(false);
  const [analysing, setAnalysing] = useState(false);
  const [extracting, setExtracting] = useState(false);
  const [generating, setGenerating] = useState(false);
  const [tab, setTab] = useState('params');
  const eaListLoaded = useRef(false);

  const sources: Sources = {
    parsed, tradeLog: tradeLog?.text ?? null, image: image?.url ?? null, useSet, useLog, useImage,
  };
  const typed = parsed?.typed_parameters ?? [];

  const takeParsed = (p: ParsedSetFile) => {
    setParsed(p ? readInlineRanges(p) : p);
    setAnalysis(null);
    setResult(null);
  };

  const chooseSetFile = async (file: File) => {
    const tooBig = sizeError('set', file.size);
    if (tooBig) return toast.error(tooBig);
    setReading(true);
    const isSet = setFileKind(file.name) === 'set';
    try {
      const text = await readText(file);
      if (!isSet && !looksLikeSetText(text)) {
        toast.info('EX5文件需要通过MT5提取参数，请使用下方"从MT5提取"功能');
      } else {
        try {
          const p = (await apiClient.parseSetFile(text)) as ParsedSetFile;
          takeParsed(p);
          toast.success(`成功解析 ${p?.typed_parameters?.length ?? 0} 个参数`);
        } catch {
          toast.error('解析文件失败');
        }
      }
    } catch {
      toast.error(isSet ? '解析文件失败' : '文件处理失败');
    }
    setReading(false);
  };

  const extract = async () => {
    if (!ea) return toast.warning('请选择EA');
    if (!mt5Path) return toast.warning('请先在设置中配置MT5路径');
    setExtracting(true);
    try {
      const p = (await apiClient.autoExtractSetFromEA(mt5Path, ea)) as ParsedSetFile;
      takeParsed(p);
      const n = p?.typed_parameters?.length ?? 0;
      if (n > 0) toast.success(`成功从 ${ea} 提取 ${n} 个参数`);
      else toast.warning('未提取到参数，请确认EA在MT5中可用');
    } catch (e) {
      toast.error(failureText(e, '提取参数失败'));
    }
    setExtracting(false);
  };

  const loadEaList = async () => {
    if (!mt5Path || eaListLoaded.current) return;
    eaListLoaded.current = true;
    const list = await apiClient.getEAList();
    setEas(list.map((i: { name?: string } | string) => ({ name: typeof i === 'string' ? i : String(i.name) })));
  };

  const chooseLog = async (file: File) => {
    const tooBig = sizeError('log', file.size);
    if (tooBig) return toast.error(tooBig);
    try {
      const text = await readText(file);
      setTradeLog({ text, name: file.name });
      toast.success(`交易日志已加载: ${file.name}`);
    } catch {
      toast.error('读取交易日志失败');
    }
  };

  const chooseImage = async (file: File) => {
    const tooBig = sizeError('image', file.size);
    if (tooBig) return toast.error(tooBig);
    try {
      const url = await readDataUrl(file);
      setImage({ url, name: file.name });
      toast.success(`图片已加载: ${file.name}`);
    } catch {
      toast.error('读取图片失败');
    }
  };

  const analyse = async () => {
    const request = analysisRequest(mode, sources);
    if (!request.ok) return toast.warning(request.warning);
    setAnalysing(true);
    try {
      if (request.path === '/ea/analyze-set') {
        const reply = await apiClient.analyzeSetFile(request.body);
        setAnalysis((reply?.data as StrategyAnalysis) ?? null);
        toast.success('策略分析完成');
        setTab('strategy');
      } else {
        const reply = await apiClient.replicateEA(request.body);
        const data = (reply?.data as ReplicationResult) ?? null;
        setResult(data);
        if (data?.analysis_result) setAnalysis(data.analysis_result);
        toast.success('综合复刻分析完成');
        setTab(data?.markdown_report ? 'report' : 'strategy');
      }
    } catch (e) {
      toast.error(failureText(e, '分析失败'));
    }
    setAnalysing(false);
  };

  const generate = async () => {
    if (!result && !analysis) return toast.warning('请先运行分析获取策略结果');
    setGenerating(true);
    try {
      const reply = await apiClient.generateMQL5(codeRequest(result, analysis, parsed?.ea_name));
      const text = (reply?.data as { mql5_code?: unknown } | undefined)?.mql5_code;
      if (typeof text === 'string') {
        setCode(text);
        toast.success('MQL5代码生成完成');
      } else toast.warning('代码生成失败，请重试');
    } catch (e) {
      toast.error(failureText(e, 'MQL5代码生成失败'));
    }
    setGenerating(false);
  };

  const copy = async () => {
    if (!code) return;
    try {
      await navigator.clipboard.writeText(code);
      toast.success('已复制到剪贴板');
    } catch (e) {
      toast.error(failureText(e, '复制失败'));
    }
  };

  const anyBusy = reading || analysing || extracting;
  const analyseLabel = mode === 'optimize' ? '策略识别' : mode === 'comprehensive' ? '综合复刻分析' : '开始分析';
  const chosenMode = MODES.find((m) => m.value === mode)!;
  const picker = (accept: string, onFile: (f: File) => void, label: string, loading = false, testId?: string) => (
    <Upload
      accept={accept}
      showUploadList={false}
      beforeUpload={(file) => {
        onFile(file as File);
        return false;
      }}
    >
      <Button block icon={<UploadOutlined />} loading={loading} data-testid={testId} style={{ width: '100%' }}>
        {label}
      </Button>
    </Upload>
  );

  return (
    <div data-page="replicate">
      <Typography.Title level={4} style={{ margin: 0 }}>复刻EA</Typography.Title>
      <Typography.Paragraph type="secondary">上传SET/EX5文件、交易日志或K线截图，AI自动分析策略并复刻EA参数</Typography.Paragraph>

      <Card title="输入源" size="small" style={{ marginBottom: 12 }}>
        <Space style={{ marginBottom: 12 }}>
          <Checkbox checked={useSet} onChange={(e) => setUseSet(e.target.checked)} data-testid="use-set">SET/EX5文件</Checkbox>
          <Checkbox checked={useLog} onChange={(e) => setUseLog(e.target.checked)} data-testid="use-log">交易日志</Checkbox>
          <Checkbox checked={useImage} onChange={(e) => setUseImage(e.target.checked)} data-testid="use-image">K线截图</Checkbox>
        </Space>
        <Row gutter={12}>
          {useSet && (
            <Col flex="1 1 240px" style={{ minWidth: 240 }}>
              <Card size="small">
                <div className="replicate-set-upload">
                  {picker('.set,.ex5', (f) => void chooseSetFile(f), '上传 .set / .ex5 文件', reading, 'set-upload')}
                </div>
                {parsed && (
                  <Tag color="success" style={{ marginTop: 8 }} data-testid="parsed-tag">
                    {`已解析: ${parsed.ea_name ?? 'Unknown'} (${typed.length}参数)`}
                  </Tag>
                )}
                <Divider style={{ margin: '10px 0' }} />
                <Typography.Text type="secondary">或从MT5自动提取：</Typography.Text>
                <Space.Compact style={{ width: '100%', marginTop: 6 }}>
                  <Select
                    style={{ flex: 1 }}
                    placeholder="选择EA"
                    value={ea}
                    onChange={setEa}
                    onFocus={() => void loadEaList()}
                    notFoundContent="未检测到EA，请确认MT5已连接"
                    options={eas.map((e) => ({ value: e.name, label: e.name }))}
                    data-testid="extract-ea"
                  />
                  <Button disabled={!ea} loading={extracting} onClick={() => void extract()} data-testid="extract">提取参数</Button>
                </Space.Compact>
              </Card>
            </Col>
          )}
          {useLog && (
            <Col flex="1 1 240px" style={{ minWidth: 240 }}>
              <Card size="small">
                {picker('.csv,.html,.htm,.json', (f) => void chooseLog(f), '上传交易日志', false, 'log-upload')}
                {tradeLog && <Tag color="success" style={{ marginTop: 8 }}>{`已加载: ${tradeLog.name}`}</Tag>}
                <div><Typography.Text type="secondary" style={{ fontSize: 11 }}>支持 CSV / HTML / JSON 格式</Typography.Text></div>
              </Card>
            </Col>
          )}
          {useImage && (
            <Col flex="1 1 240px" style={{ minWidth: 240 }}>
              <Card size="small">
                {picker('.png,.jpg,.jpeg,.bmp,.webp', (f) => void chooseImage(f), '上传K线截图', false, 'image-upload')}
                {image && (
                  <>
                    <Tag color="success" style={{ marginTop: 8 }}>{`已加载: ${image.name}`}</Tag>
                    <img src={image.url} alt="K线截图" style={{ display: 'block', maxHeight: 160, maxWidth: '100%', marginTop: 6 }} />
                  </>
                )}
                <div><Typography.Text type="secondary" style={{ fontSize: 11 }}>支持 PNG / JPG / BMP / WebP</Typography.Text></div>
              </Card>
            </Col>
          )}
        </Row>
      </Card>

      <Card title="工作流模式" size="small" style={{ marginBottom: 12 }}>
        <Row justify="space-between" align="middle" gutter={12}>
          <Col>
            <Radio.Group value={mode} onChange={(e) => setMode(e.target.value)} optionType="button" data-testid="mode">
              {MODES.map((m) => (
                <Radio.Button key={m.value} value={m.value}>
                  <Space size={4}>{m.icon}{m.label}</Space>
                </Radio.Button>
              ))}
            </Radio.Group>
            <Alert type="info" showIcon message={chosenMode.description} style={{ marginTop: 8 }} />
          </Col>
          <Col>
            <Button type="primary" loading={analysing} disabled={anyBusy || !hasInput(sources)} onClick={() => void analyse()} data-testid="analyse">
              {analyseLabel}
            </Button>
          </Col>
        </Row>
      </Card>

      <Tabs
        activeKey={tab}
        onChange={setTab}
        items={[
          {
            key: 'params',
            label: '参数解析',
            children: parsed ? (
              <>
                <Descriptions size="small" column={2} bordered style={{ marginBottom: 8 }}>
                  <Descriptions.Item label="EA名称">{parsed.ea_name || '未知'}</Descriptions.Item>
                  <Descriptions.Item label="参数总数">{typed.length}</Descriptions.Item>
                </Descriptions>
                <Table<TypedParameter>
                  size="small"
                  rowKey="name"
                  dataSource={typed}
                  pagination={{ pageSize: 20, showSizeChanger: false }}
                  data-testid="params-table"
                  columns={[
                    { title: '参数名', dataIndex: 'name' },
                    { title: '值', dataIndex: 'value' },
                    { title: '类型', dataIndex: 'param_type', render: (v: string) => <Tag color={TYPE_COLOURS[v]}>{v}</Tag> },
                    {
                      title: '优化范围',
                      key: 'range',
                      render: (_: unknown, p: TypedParameter) =>
                        p.optimization ? (
                          <Space size={4} data-testid="param-range">
                            <span>{rangeText(p.optimization)}</span>
                            {p.optimization.enabled && <Tag color="processing">优化</Tag>}
                          </Space>
                        ) : null,
                    },
                    { title: '注释', dataIndex: 'comment', ellipsis: true },
                    { title: '分组', dataIndex: 'group' },
                  ]}
                />
              </>
            ) : (
              <Typography.Text type="secondary">请上传文件或从MT5提取参数</Typography.Text>
            ),
          },
          {
            key: 'strategy',
            label: '策略识别',
            children: analysis ? (
              <div data-testid="analysis">
                <Descriptions size="small" column={2} bordered style={{ marginBottom: 8 }}>
                  <Descriptions.Item label="策略类型"><Tag color="blue">{analysis.strategy_type || '未知'}</Tag></Descriptions.Item>
                  <Descriptions.Item label="置信度">{confidenceText(analysis.confidence)}</Descriptions.Item>
                </Descriptions>
                {analysis.strategy_description && <Typography.Paragraph>{analysis.strategy_description}</Typography.Paragraph>}
                {analysis.risk_characteristics && analysis.risk_characteristics.length > 0 && (
                  <>
                    <Typography.Title level={5}>风险特征</Typography.Title>
                    <Space wrap>{analysis.risk_characteristics.map((r) => <Tag key={r} color="warning">{r}</Tag>)}</Space>
                  </>
                )}
                {analysis.optimization_suggestions && analysis.optimization_suggestions.length > 0 && (
                  <>
                    <Typography.Title level={5}>优化建议</Typography.Title>
                    <ul style={{ paddingLeft: '2em' }}>{analysis.optimization_suggestions.map((s) => <li key={s}>{s}</li>)}</ul>
                  </>
                )}
              </div>
            ) : (
              <Typography.Text type="secondary">选择工作流模式并运行分析</Typography.Text>
            ),
          },
          {
            key: 'report',
            label: '综合报告',
            children: result?.markdown_report ? (
              // Server text: rendered as Markdown only, raw HTML dropped, links sent out of the window.
              <div className="markdown-body" data-testid="report">
                <ReactMarkdown skipHtml remarkPlugins={[remarkGfm]} components={{ a: ReportLink }}>{result.markdown_report}</ReactMarkdown>
              </div>
            ) : (
              <Typography.Text type="secondary">运行综合复刻分析后生成完整报告</Typography.Text>
            ),
          },
          {
            key: 'code',
            label: <span><CodeOutlined /> MQL5代码</span>,
            children: (
              <>
                <Space style={{ marginBottom: 8 }}>
                  <Button type="primary" loading={generating} disabled={!result && !analysis} onClick={() => void generate()} data-testid="generate">
                    生成MQL5代码
                  </Button>
                  {code && (
                    <>
                      <Button onClick={() => downloadText(mq5FileName(parsed?.ea_name), code)} data-testid="download-mq5">下载 .mq5</Button>
                      <Button onClick={() => void copy()}>复制</Button>
                    </>
                  )}
                </Space>
                {code ? (
                  <pre data-testid="code" style={{ maxHeight: 500, overflow: 'auto', whiteSpace: 'pre-wrap', wordBreak: 'break-all', margin: 0, padding: 12, border: '1px solid var(--border-default)', borderRadius: 6, fontFamily: 'var(--font-mono)' }}>
                    {code}
                  </pre>
                ) : (
                  <Typography.Text type="secondary">先运行策略分析，然后点击"生成MQL5代码"按钮，AI将根据分析结果生成可编译的MQL5 EA源码</Typography.Text>
                )}
              </>
            ),
          },
        ]}
      />
    </div>
  );
}

export default ReplicateEA;
