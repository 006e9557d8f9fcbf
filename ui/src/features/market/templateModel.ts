// The template market's texts: category marks, the algorithm's name, the range tags of the
// detail dialog, and which templates can be copied.
export type PageLang = 'zh' | 'en';

export interface RangeSpec {
  min?: number | string;
  max?: number | string;
  step?: number | string;
}

export interface Template {
  id?: string | number;
  name: string;
  category?: string;
  description?: string;
  ea_name?: string;
  symbol?: string;
  timeframe?: string;
  initial_deposit?: number | null;
  optimization_algorithm?: string;
  param_ranges?: Record<string, RangeSpec> | null;
  tags?: string[] | null;
  download_count?: number | null;
  is_builtin?: boolean | null;
}

const MARKS: Record<string, string> = {
  趋势跟踪: '📈',
  均值回归: '🔄',
  突破策略: '💥',
  高频交易: '⚡',
  网格策略: '🔲',
  资金管理: '💰',
  时段策略: '🕐',
};

/** The mark before a template's name ("📊" for an unlisted category). */
export function nameMark(category: string | undefined): string {
  return (category && MARKS[category]) || '📊';
}

/** A category as the category choice shows it: its mark, a blank and the name; no mark when unlisted. */
export function categoryLabel(category: string): string {
  const mark = MARKS[category];
  return mark ? `${mark} ${category}` : category;
}


/** One tag per parameter range: "name: min~max (step: s)". */
export function rangeTags(ranges: Template['param_ranges'], lang: PageLang): string[] {
  if (!ranges) return [];
  const step = lang === 'zh' ? '步长' : 'step';
  return Object.entries(ranges).map(([name, r]) => `${name}: ${r?.min}~${r?.max} (${step}: ${r?.step})`);
}

/** A template that can be forked: one with an id that is not a built-in's. */
export function isForkable(t: Template): boolean {
  return t.id !== undefined && t.id !== null && t.id !== '' && !String(t.id).startsWith('builtin_');
}

/** The community's templates in a market listing: the server lists the built-ins there too. */
export function communityOnly<T extends Template>(list: readonly T[]): T[] {
  return list.filter((t) => t.is_builtin !== true && !String(t.id ?? '').startsWith('builtin_'));
}
