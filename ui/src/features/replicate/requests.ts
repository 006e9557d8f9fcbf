// The cloud requests of the replication page, built from what the user gave and ticked.

export type WorkflowMode = 'optimize' | 'reverse' | 'visual' | 'comprehensive';

export interface TypedParameter {
  name: string;
  value: string;
  param_type: string;
  comment?: string | null;
  group?: string | null;
  /** The optimisation settings the file gave for this input. */
  optimization?: { enabled: boolean; start: string; step: string; stop: string } | null;
}

export interface ParsedSetFile {
  ea_name?: string | null;
  parameters?: Record<string, string> | null;
  typed_parameters?: TypedParameter[] | null;
  total_count?: number | null;
  groups?: unknown;
}

export interface Sources {
  parsed: ParsedSetFile | null;
  tradeLog: string | null;
  image: string | null;
  /** The tick boxes: only ticked sources are sent. */
  useSet: boolean;
  useLog: boolean;
  useImage: boolean;
}

export type Request =
  | { ok: true; path: '/ea/analyze-set' | '/ea/replicate'; body: Record<string, unknown> }
  | { ok: false; warning: string };

/** The sources that are ticked and loaded. */
export function effectiveSources(s: Sources) {
  return {
    parsed: s.useSet ? s.parsed : null,
    tradeLog: s.useLog ? s.tradeLog : null,
    image: s.useImage ? s.image : null,
  };
}

export function hasInput(s: Sources): boolean {
  const e = effectiveSources(s);
  return e.parsed !== null || e.tradeLog !== null || e.image !== null;
}

export function commentMap(parsed: ParsedSetFile | null): Record<string, string> {
  const entries: [string, string][] = [];
  for (const p of parsed?.typed_parameters ?? []) if (p.comment) entries.push([p.name, p.comment]);
  return Object.fromEntries(entries);
}

/** The page's refusals, in its language. */
export interface RequestTexts {
  noInput: string;
  needSet: string;
}

const ZH_TEXTS: RequestTexts = { noInput: '请至少选择一个输入源并上传数据', needSet: '请先上传SET文件或从MT5提取参数' };

export function analysisRequest(mode: WorkflowMode, s: Sources, texts: RequestTexts = ZH_TEXTS): Request {
  if (!hasInput(s)) return { ok: false, warning: texts.noInput };
  const { parsed, tradeLog, image } = effectiveSources(s);
  if ((mode === 'optimize' || mode === 'comprehensive') && !parsed)
    return { ok: false, warning: texts.needSet };
  const comments = commentMap(parsed);
  const body: Record<string, unknown> = { ea_name: parsed?.ea_name || 'Unknown EA' };
  if (mode === 'optimize') {
    body.parameters = parsed?.parameters ?? {};
    if (Object.keys(comments).length > 0) body.parameter_comments = comments;
    return { ok: true, path: '/ea/analyze-set', body };
  }
  if (parsed) body.parameters = parsed.parameters ?? {};
  if (Object.keys(comments).length > 0) body.parameter_comments = comments;
  if (tradeLog !== null) body.trade_log = tradeLog;
  if (image !== null) body.image_base64 = image;
  body.workflow_mode = mode;
  return { ok: true, path: '/ea/replicate', body };
}

export function codeRequest(result: unknown, analysis: unknown, eaName: string | null | undefined) {
  return { strategy_result: result ?? analysis, ea_name: eaName || 'ReplicatedEA' };
}

/** Confidence as a whole percentage: 0.876 gives "88%". */
export function confidenceText(c: unknown): string {
  return `${Math.round((typeof c === 'number' && Number.isFinite(c) ? c : 0) * 100)}%`;
}
