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
import { downloadText, toastDownload } from '../../lib/download';
import { failureText, toast } from '../../lib/feedback';
import { useLanguage, type LanguageTable } from '../../lib/i18n';
import { useAppStore } from '../../lib/store';
import { fillText } from '../create-task/taskForm';
import { rangeText, readInlineRanges } from './setInputs';
import { looksLikeSetText, mq5FileName, setFileKind, sizeError } from './inputFiles';
import { analysisRequest, codeRequest, confidenceText, hasInput, type ParsedSetFile, type Sources, type TypedParameter, type WorkflowMode } from './requests';
import { TerminalClient } from '../../lib/native/terminal';

type Texts = LanguageTable['replicate'];

const MODES: { value: WorkflowMode; label: keyof Texts; icon: ReactNode; description: keyof Texts }[] = [
  { value: 'optimize', label: 'modeOptimize', icon: <SettingOutlined />, description: 'modeOptimizeDesc' },
  { value: 'reverse', label: 'modeReverse', icon: <SearchOutlined />, description: 'modeReverseDesc' },
  { value: 'visual', label: 'modeVisual', icon: <EyeOutlined />, description: 'modeVisualDesc' },
  { value: 'comprehensive', label: 'modeComprehensive', icon: <ExperimentOutlined />, description: 'modeComprehensiveDesc' },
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
  const { replicate: r, common } = useLanguage().t;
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
  const [eaListLoading, setEaListLoading] = useState(false);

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
    const tooBig = sizeError('set', file.size, r.tooBig);
    if (tooBig) return toast.error(tooBig);
    setReading(true);
    const isSet = setFileKind(file.name) === 'set';
    try {
      const text = await readText(file);
      if (!isSet && !looksLikeSetText(text)) {
        toast.info(r.ex5NeedsTerminal);
      } else {
        try {
          const p = (await TerminalClient.parseSetFile(text)) as ParsedSetFile;
          takeParsed(p);
          toast.success(fillText(r.parsedCount, { n: p?.typed_parameters?.length ?? 0 }));
        } catch {
          toast.error(r.parseFailed);
        }
      }
    } catch {
      toast.error(isSet ? r.parseFailed : r.fileFailed);
    }
    setReading(false);
  };

  const extract = async () => {
    if (!ea) return toast.warning(r.chooseEa);
    if (!mt5Path) return toast.warning(r.needTerminalPath);
    setExtracting(true);
    try {
      const p = (await TerminalClient.autoExtractSetFromEA(mt5Path, ea)) as ParsedSetFile;
      takeParsed(p);
      const n = p?.typed_parameters?.length ?? 0;
      if (n > 0) toast.success(fillText(r.extractedCount, { ea, n }));
      else toast.warning(r.extractedNone);
    } catch (e) {
      toast.error(failureText(e, r.extractFailed));
    }
    setExtracting(false);
  };

  // Asked once a list has come; an empty answer (no terminal yet, a failed read) is asked again
  // at the next focus, so a folder set or connected meanwhile is seen without a reload.
  const loadEaList = async () => {
    if (!mt5Path || eaListLoaded.current) return;
    eaListLoaded.current = true;
    setEaListLoading(true);
    const list = await TerminalClient.getEAList();
    eaListLoaded.current = list.length > 0;
    setEaListLoading(false);
    setEas(list.map((i: { name?: string } | string) => ({ name: typeof i === 'string' ? i : String(i.name) })));
  };

  const chooseLog = async (file: File) => {
    const tooBig = sizeError('log', file.size, r.tooBig);
    if (tooBig) return toast.error(tooBig);
    try {
      const text = await readText(file);
      setTradeLog({ text, name: file.name });
      toast.success(fillText(r.logLoaded, { name: file.name }));
    } catch {
      toast.error(r.logFailed);
    }
  };

  const chooseImage = async (file: File) => {
    const tooBig = sizeError('image', file.size, r.tooBig);
    if (tooBig) return toast.error(tooBig);
    try {
      const url = await readDataUrl(file);
      setImage({ url, name: file.name });
      toast.success(fillText(r.imageLoaded, { name: file.name }));
    } catch {
      toast.error(r.imageFailed);
    }
  };

  const analyse = async () => {
    const request = analysisRequest(mode, sources, r);
    if (!request.ok) return toast.warning(request.warning);
    setAnalysing(true);
    try {
      if (request.path === '/ea/analyze-set') {
        const reply = await apiClient.analyzeSetFile(request.body);
        setAnalysis((reply?.data as StrategyAnalysis) ?? null);
        toast.success(r.analysisDone);
        setTab('strategy');
      } else {
        const reply = await apiClient.replicateEA(request.body);
        const data = (reply?.data as ReplicationResult) ?? null;
        setResult(data);
        if (data?.analysis_result) setAnalysis(data.analysis_result);
        toast.success(r.replicationDone);
        setTab(data?.markdown_report ? 'report' : 'strategy');
      }
    } catch (e) {
      toast.error(failureText(e, r.analysisFailed));
    }
    setAnalysing(false);
  };

  const generate = async () => {
    if (!result && !analysis) return toast.warning(r.needAnalysis);
    setGenerating(true);
    try {
      const reply = await apiClient.generateMQL5(codeRequest(result, analysis, parsed?.ea_name));
      const text = (reply?.data as { mql5_code?: unknown } | undefined)?.mql5_code;
      if (typeof text === 'string') {
        setCode(text);
        toast.success(r.codeDone);
      } else toast.warning(r.codeRetry);
    } catch (e) {
      toast.error(failureText(e, r.codeFailed));
    }
    setGenerating(false);
  };

  const copy = async () => {
    if (!code) return;
    try {
      await navigator.clipboard.writeText(code);
      toast.success(r.copied);
    } catch (e) {
      toast.error(failureText(e, r.copyFailed));
    }
  };

  const anyBusy = reading || analysing || extracting;
  const analyseLabel = mode === 'optimize' ? r.analyseOptimize : mode === 'comprehensive' ? r.analyseComprehensive : r.analyseOther;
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
      <Typography.Title level={4} style={{ margin: 0 }}>{r.title}</Typography.Title>
      <Typography.Paragraph type="secondary">{r.intro}</Typography.Paragraph>

      <Card title={r.sources} size="small" style={{ marginBottom: 12 }}>
        <Space style={{ marginBottom: 12 }}>
          <Checkbox checked={useSet} onChange={(e) => setUseSet(e.target.checked)} data-testid="use-set">{r.useSet}</Checkbox>
          <Checkbox checked={useLog} onChange={(e) => setUseLog(e.target.checked)} data-testid="use-log">{r.useLog}</Checkbox>
          <Checkbox checked={useImage} onChange={(e) => setUseImage(e.target.checked)} data-testid="use-image">{r.useImage}</Checkbox>
        </Space>
        <Row gutter={12}>
          {useSet && (
            <Col flex="1 1 240px" style={{ minWidth: 240 }}>
              <Card size="small">
                <div className="replicate-set-upload">
                  {picker('.set,.ex5', (f) => void chooseSetFile(f), r.uploadSet, reading, 'set-upload')}
                </div>
                {parsed && (
                  <Tag color="success" style={{ marginTop: 8 }} data-testid="parsed-tag">
                    {fillText(r.parsedTag, { ea: parsed.ea_name ?? 'Unknown', n: typed.length })}
                  </Tag>
                )}
                <Divider style={{ margin: '10px 0' }} />
                <Typography.Text type="secondary">{r.orExtract}</Typography.Text>
                <Space.Compact style={{ width: '100%', marginTop: 6 }}>
                  <Select
                    style={{ flex: 1 }}
                    placeholder={r.eaPlaceholder}
                    value={ea}
                    onChange={setEa}
                    onFocus={() => void loadEaList()}
                    loading={eaListLoading}
                    notFoundContent={r.eaNone}
                    options={eas.map((e) => ({ value: e.name, label: e.name }))}
                    data-testid="extract-ea"
                  />
                  <Button disabled={!ea} loading={extracting} onClick={() => void extract()} data-testid="extract">{r.extract}</Button>
                </Space.Compact>
              </Card>
            </Col>
          )}
          {useLog && (
            <Col flex="1 1 240px" style={{ minWidth: 240 }}>
              <Card size="small">
                {picker('.csv,.html,.htm,.json', (f) => void chooseLog(f), r.uploadLog, false, 'log-upload')}
                {tradeLog && <Tag color="success" style={{ marginTop: 8 }}>{fillText(r.loadedTag, { name: tradeLog.name })}</Tag>}
                <div><Typography.Text type="secondary" style={{ fontSize: 11 }}>{r.logFormats}</Typography.Text></div>
              </Card>
            </Col>
          )}
          {useImage && (
            <Col flex="1 1 240px" style={{ minWidth: 240 }}>
              <Card size="small">
                {picker('.png,.jpg,.jpeg,.bmp,.webp', (f) => void chooseImage(f), r.uploadImage, false, 'image-upload')}
                {image && (
                  <>
                    <Tag color="success" style={{ marginTop: 8 }}>{fillText(r.loadedTag, { name: image.name })}</Tag>
                    <img src={image.url} alt={r.imageAlt} style={{ display: 'block', maxHeight: 160, maxWidth: '100%', marginTop: 6 }} />
                  </>
                )}
                <div><Typography.Text type="secondary" style={{ fontSize: 11 }}>{r.imageFormats}</Typography.Text></div>
              </Card>
            </Col>
          )}
        </Row>
      </Card>

      <Card title={r.workflow} size="small" style={{ marginBottom: 12 }}>
        <Row justify="space-between" align="middle" gutter={12}>
          <Col>
            <Radio.Group value={mode} onChange={(e) => setMode(e.target.value)} optionType="button" data-testid="mode">
              {MODES.map((m) => (
                <Radio.Button key={m.value} value={m.value}>
                  <Space size={4}>{m.icon}{r[m.label]}</Space>
                </Radio.Button>
              ))}
            </Radio.Group>
            <Alert type="info" showIcon message={r[chosenMode.description]} style={{ marginTop: 8 }} />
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
            label: r.tabParams,
            children: parsed ? (
              <>
                <Descriptions size="small" column={2} bordered style={{ marginBottom: 8 }}>
                  <Descriptions.Item label={r.eaName}>{parsed.ea_name || r.unknown}</Descriptions.Item>
                  <Descriptions.Item label={r.paramTotal}>{typed.length}</Descriptions.Item>
                </Descriptions>
                <Table<TypedParameter>
                  size="small"
                  rowKey="name"
                  dataSource={typed}
                  pagination={{ pageSize: 20, showSizeChanger: false }}
                  data-testid="params-table"
                  columns={[
                    { title: r.colName, dataIndex: 'name', ellipsis: true },
                    { title: r.colValue, dataIndex: 'value', ellipsis: true },
                    { title: r.colType, dataIndex: 'param_type', render: (v: string) => <Tag color={TYPE_COLOURS[v]}>{v}</Tag> },
                    {
                      title: r.colRange,
                      key: 'range',
                      render: (_: unknown, p: TypedParameter) =>
                        p.optimization ? (
                          <Space size={4} data-testid="param-range">
                            <span>{rangeText(p.optimization)}</span>
                            {p.optimization.enabled && <Tag color="processing">{r.optimised}</Tag>}
                          </Space>
                        ) : null,
                    },
                    { title: r.colComment, dataIndex: 'comment', ellipsis: true },
                    { title: r.colGroup, dataIndex: 'group', ellipsis: true },
                  ]}
                />
              </>
            ) : (
              <Typography.Text type="secondary">{r.noParams}</Typography.Text>
            ),
          },
          {
            key: 'strategy',
            label: r.tabStrategy,
            children: analysis ? (
              <div data-testid="analysis">
                <Descriptions size="small" column={2} bordered style={{ marginBottom: 8 }}>
                  <Descriptions.Item label={r.strategyType}><Tag color="blue">{analysis.strategy_type || r.unknown}</Tag></Descriptions.Item>
                  <Descriptions.Item label={r.confidence}>{confidenceText(analysis.confidence)}</Descriptions.Item>
                </Descriptions>
                {analysis.strategy_description && <Typography.Paragraph>{analysis.strategy_description}</Typography.Paragraph>}
                {analysis.risk_characteristics && analysis.risk_characteristics.length > 0 && (
                  <>
                    <Typography.Title level={5}>{r.risks}</Typography.Title>
                    <Space wrap>{analysis.risk_characteristics.map((r) => <Tag key={r} color="warning">{r}</Tag>)}</Space>
                  </>
                )}
                {analysis.optimization_suggestions && analysis.optimization_suggestions.length > 0 && (
                  <>
                    <Typography.Title level={5}>{r.suggestions}</Typography.Title>
                    <ul style={{ paddingLeft: '2em' }}>{analysis.optimization_suggestions.map((s) => <li key={s}>{s}</li>)}</ul>
                  </>
                )}
              </div>
            ) : (
              <Typography.Text type="secondary">{r.noAnalysis}</Typography.Text>
            ),
          },
          {
            key: 'report',
            label: r.tabReport,
            children: result?.markdown_report ? (
              // Server text: rendered as Markdown only, raw HTML dropped, links sent out of the window.
              <div className="markdown-body" data-testid="report">
                <ReactMarkdown skipHtml remarkPlugins={[remarkGfm]} components={{ a: ReportLink }}>{result.markdown_report}</ReactMarkdown>
              </div>
            ) : (
              <Typography.Text type="secondary">{r.noReport}</Typography.Text>
            ),
          },
          {
            key: 'code',
            label: <span><CodeOutlined /> {r.tabCode}</span>,
            children: (
              <>
                <Space style={{ marginBottom: 8 }}>
                  <Button type="primary" loading={generating} disabled={!result && !analysis} onClick={() => void generate()} data-testid="generate">
                    {r.generate}
                  </Button>
                  {code && (
                    <>
                      <Button onClick={() => void downloadText(mq5FileName(parsed?.ea_name), code).then((o) => toastDownload(o, common))} data-testid="download-mq5">{r.downloadMq5}</Button>
                      <Button onClick={() => void copy()}>{r.copy}</Button>
                    </>
                  )}
                </Space>
                {code ? (
                  <pre data-testid="code" style={{ maxHeight: 500, overflow: 'auto', whiteSpace: 'pre-wrap', wordBreak: 'break-all', margin: 0, padding: 12, border: '1px solid var(--border-default)', borderRadius: 6, fontFamily: 'var(--font-mono)' }}>
                    {code}
                  </pre>
                ) : (
                  <Typography.Text type="secondary">{r.noCode}</Typography.Text>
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
