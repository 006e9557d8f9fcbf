// Small rules of the run monitor's actions: the AI request body, reading a suggestion, the
// stored JSON texts and the date stamp of a downloaded `.set`.

/** A stored JSON text as an object; none when it is empty, not JSON or not an object. */
export function parseJsonObject(text: string | null | undefined): Record<string, unknown> | null {
  if (!text) return null;
  try {
    const value = JSON.parse(text);
    return typeof value === 'object' && value !== null && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

interface ResultForAi {
  profit: number;
  max_drawdown: number;
  win_rate: number;
  total_trades: number;
}

/** The body of the AI suggestion request: the last ten results (the latest generations). */
export function aiRequestBody(
  task: { ea_name: string; param_ranges?: string | null },
  current: Record<string, unknown>,
  results: readonly ResultForAi[],
) {
  return {
    current_parameters: current,
    param_ranges: parseJsonObject(task.param_ranges) ?? {},
    backtest_results: results.slice(-10).map((r) => ({
      profit: r.profit,
      drawdown: r.max_drawdown,
      win_rate: r.win_rate,
      total_trades: r.total_trades,
    })),
    strategy_type: task.ea_name,
  };
}

/** The suggestion text of a reply's data: its parameters indented by two blanks, else its analysis. */
export function suggestionText(data: unknown): string | null {
  if (typeof data !== 'object' || data === null) return null;
  const d = data as { suggested_parameters?: unknown; analysis?: unknown };
  if (d.suggested_parameters !== undefined && d.suggested_parameters !== null) return JSON.stringify(d.suggested_parameters, null, 2);
  if (typeof d.analysis === 'string') return d.analysis;
  return null;
}

/** A parameter value as the text a `.set` holds. */
function asText(v: unknown): string {
  return typeof v === 'string' ? v : typeof v === 'number' || typeof v === 'boolean' ? String(v) : JSON.stringify(v);
}

/**
 * The parameters of a suggestion text: its `suggested_parameters` member, else the whole value,
 * each value as text (the server may send numbers); none when it is not a JSON object.
 */
export function suggestionParameters(text: string | null): Record<string, string> | null {
  const value = parseJsonObject(text);
  if (!value) return null;
  const inner = value.suggested_parameters;
  const params = inner === undefined ? value : inner;
  if (typeof params !== 'object' || params === null || Array.isArray(params)) return null;
  return Object.fromEntries(Object.entries(params).map(([k, v]) => [k, asText(v)]));
}

/** Today's date in UTC as eight digits. */
export function todayStamp(now: Date): string {
  const p = (n: number) => String(n).padStart(2, '0');
  return `${now.getUTCFullYear()}${p(now.getUTCMonth() + 1)}${p(now.getUTCDate())}`;
}

/** The generations a stored configuration asks for (10 when it names none, as a run uses). */
export function configuredIterations(configText: string | null | undefined): number {
  const n = parseJsonObject(configText)?.max_iterations;
  return typeof n === 'number' && Number.isFinite(n) && Math.round(n) !== 0 ? Math.round(n) : 10;
}
