// The scheduled-task page's texts and request: type labels, the details text of a schedule and
// the body of POST /tasks/schedule built from the creation form.
import dayjs, { type Dayjs } from 'dayjs';
import { DEFAULT_ALGORITHM } from '../../lib/algorithms';

export type PageLang = 'zh' | 'en';

export const SCHEDULE_TYPES = ['interval', 'daily', 'weekly', 'monthly', 'once'] as const;
export type ScheduleType = (typeof SCHEDULE_TYPES)[number];

const TYPE_LOOK: Record<ScheduleType, { zh: string; en: string; color: string }> = {
  interval: { zh: '间隔执行', en: 'Interval', color: 'blue' },
  daily: { zh: '每日定时', en: 'Daily', color: 'green' },
  weekly: { zh: '每周定时', en: 'Weekly', color: 'orange' },
  monthly: { zh: '每月定时', en: 'Monthly', color: 'purple' },
  once: { zh: '单次执行', en: 'Once', color: 'cyan' },
};

export const DAY_NAMES: Record<PageLang, string[]> = {
  zh: ['周日', '周一', '周二', '周三', '周四', '周五', '周六'],
  en: ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'],
};

/** The type tag: label and colour of a known type, else the type's own text in the default colour. */
export function scheduleTypeTag(type: unknown, lang: PageLang): { text: string; color?: string } {
  const look = typeof type === 'string' ? TYPE_LOOK[type as ScheduleType] : undefined;
  return look ? { text: look[lang], color: look.color } : { text: String(type ?? '') };
}

export function scheduleTypeLabel(type: ScheduleType, lang: PageLang): string {
  return TYPE_LOOK[type][lang];
}

export interface Schedule {
  type?: string;
  interval_hours?: number | null;
  time?: string | null;
  day_of_week?: number | null;
  day_of_month?: number | null;
  run_at?: string | null;
}

const given = (v: unknown): boolean => v !== undefined && v !== null && v !== '';
const orMark = (v: unknown): string => (given(v) ? String(v) : '?');
const orNothing = (v: unknown): string => (given(v) ? String(v) : '');

/** The details column of a schedule. */
export function scheduleDetails(schedule: Schedule | null | undefined, lang: PageLang): string {
  const s = schedule ?? {};
  const time = orNothing(s.time);
  switch (s.type) {
    case 'interval':
      return `${lang === 'zh' ? '每' : 'Every'} ${orMark(s.interval_hours)}h`;
    case 'daily':
      return `${lang === 'zh' ? '每日' : 'Daily'} ${time}`;
    case 'weekly': {
      const day = typeof s.day_of_week === 'number' ? DAY_NAMES[lang][s.day_of_week] : undefined;
      return `${day ?? '?'} ${time}`;
    }
    case 'monthly':
      return `${lang === 'zh' ? '每月' : 'Monthly'} ${orMark(s.day_of_month)}${lang === 'zh' ? '日' : ''} ${time}`;
    case 'once':
      // The server gives the moment in UTC: shown in the user's own time.
      return given(s.run_at) ? localTime(String(s.run_at)) : time;
    default:
      return JSON.stringify(schedule);
  }
}

/** The status tag of a scheduled task. */
export function scheduleStatusTag(status: string, lang: PageLang): { text: string; color: string } {
  if (status === 'scheduled') return { text: lang === 'zh' ? '已启用' : 'Active', color: 'success' };
  if (status === 'paused') return { text: lang === 'zh' ? '已暂停' : 'Paused', color: 'warning' };
  return { text: status, color: 'default' };
}

/** What a schedule optimises: a stored task or a template, with its ranges and dates. */
export interface ScheduleSource {
  key: string;
  kind: 'task' | 'template';
  label: string;
  ea_name?: string;
  symbol?: string;
  timeframe?: string;
  initial_deposit?: number | null;
  optimization_algorithm?: string | null;
  param_ranges: Record<string, unknown>;
  parameters: Record<string, unknown>;
  date_from?: string | null;
  date_to?: string | null;
}

const objectOf = (v: unknown): Record<string, unknown> => {
  let value = v;
  if (typeof v === 'string') {
    try {
      value = JSON.parse(v);
    } catch {
      return {};
    }
  }
  return value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
};

export function sourceFromTask(task: {
  id: number; name: string; ea_name: string; symbol: string; timeframe: string; initial_deposit: number | null;
  optimization_algorithm: string | null; param_ranges: string; parameters: string | null; date_from: string | null; date_to: string | null;
}): ScheduleSource {
  return {
    key: `task:${task.id}`, kind: 'task', label: task.name, ea_name: task.ea_name, symbol: task.symbol, timeframe: task.timeframe,
    initial_deposit: task.initial_deposit, optimization_algorithm: task.optimization_algorithm,
    param_ranges: objectOf(task.param_ranges), parameters: objectOf(task.parameters), date_from: task.date_from, date_to: task.date_to,
  };
}

export function sourceFromTemplate(t: {
  id?: string | number; name: string; ea_name?: string; symbol?: string; timeframe?: string; initial_deposit?: number | null;
  optimization_algorithm?: string; param_ranges?: unknown;
}): ScheduleSource {
  return {
    key: `template:${t.id ?? t.name}`, kind: 'template', label: t.name, ea_name: t.ea_name, symbol: t.symbol, timeframe: t.timeframe,
    initial_deposit: t.initial_deposit, optimization_algorithm: t.optimization_algorithm,
    param_ranges: objectOf(t.param_ranges), parameters: {},
  };
}

/** Sources a schedule can take: only those that give something to optimise. */
export function usableSources(sources: readonly ScheduleSource[]): ScheduleSource[] {
  return sources.filter((s) => Object.keys(s.param_ranges).length > 0);
}

/** The creation form's values as the form library holds them. */
export interface ScheduleForm {
  source?: string;
  name: string;
  ea_name: string;
  symbol?: string;
  timeframe?: string;
  initial_deposit?: number | string | null;
  optimization_algorithm?: string;
  date_from?: Dayjs | null;
  date_to?: Dayjs | null;
  schedule_type: ScheduleType;
  schedule_time?: Dayjs | null;
  interval_hours?: number | null;
  day_of_week?: number | null;
  day_of_month?: number | null;
}

const isNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

/** Which of the per-type fields a schedule type needs (none is filled in silently). */
export function neededFields(type: ScheduleType | undefined) {
  return {
    time: type !== undefined && type !== 'interval',
    interval: type === 'interval',
    dayOfWeek: type === 'weekly',
    dayOfMonth: type === 'monthly',
  };
}

export const TESTER_DATE = 'YYYY.MM.DD';

/** The body of POST /tasks/schedule: the source's ranges and inputs, the form's dates. */
export function buildScheduleBody(form: ScheduleForm, source: ScheduleSource): Record<string, unknown> {
  const deposit = typeof form.initial_deposit === 'string' ? Number(form.initial_deposit) : form.initial_deposit;
  const need = neededFields(form.schedule_type);
  const body: Record<string, unknown> = {
    name: form.name,
    ea_name: form.ea_name,
    symbol: form.symbol || 'EURUSD',
    timeframe: form.timeframe || 'H1',
    date_from: form.date_from ? form.date_from.format(TESTER_DATE) : source.date_from,
    date_to: form.date_to ? form.date_to.format(TESTER_DATE) : source.date_to,
    initial_deposit: isNumber(deposit) ? deposit : 10000,
    parameters: source.parameters,
    param_ranges: source.param_ranges,
    optimization_algorithm: form.optimization_algorithm || DEFAULT_ALGORITHM,
    schedule_type: form.schedule_type,
  };
  if (need.time && form.schedule_time) body.schedule_time = form.schedule_time.format('HH:mm');
  if (need.interval && isNumber(form.interval_hours)) body.interval_hours = form.interval_hours;
  if (need.dayOfWeek && isNumber(form.day_of_week)) body.day_of_week = form.day_of_week;
  if (need.dayOfMonth && isNumber(form.day_of_month)) body.day_of_month = form.day_of_month;
  return body;
}

/** A moment the server gives (ISO, UTC) as "YYYY-MM-DD HH:mm" in local time. */
export function localTime(text: string): string {
  const d = dayjs(text);
  return d.isValid() ? d.format('YYYY-MM-DD HH:mm') : text;
}

/** `created_at` as "YYYY-MM-DD HH:mm" in local time, "-" when empty. */
export function createdText(text: string | null | undefined): string {
  if (!text) return '-';
  const d = dayjs(text);
  return d.isValid() ? d.format('YYYY-MM-DD HH:mm') : text;
}
