// @vitest-environment node
import dayjs from 'dayjs';
import { describe, expect, it } from 'vitest';
import {
  buildScheduleBody, createdText, neededFields, scheduleDetails, scheduleTypeTag, sourceFromTask, sourceFromTemplate, usableSources,
  type ScheduleForm,
} from './schedule';

describe('schedule details', () => {
  it.each([
    [{ type: 'interval', interval_hours: 6 }, 'zh', '每 6h'],
    [{ type: 'interval' }, 'en', 'Every ?h'],
    [{ type: 'daily', time: '08:30' }, 'zh', '每日 08:30'],
    [{ type: 'weekly', day_of_week: 0, time: '09:00' }, 'zh', '周日 09:00'],
    [{ type: 'weekly', day_of_week: 6, time: '09:00' }, 'en', 'Sat 09:00'],
    [{ type: 'weekly', time: '09:00' }, 'en', '? 09:00'],
    [{ type: 'monthly', day_of_month: 15, time: '08:00' }, 'zh', '每月 15日 08:00'],
    [{ type: 'monthly', time: '08:00' }, 'en', 'Monthly ? 08:00'],
    [{ type: 'once', run_at: '2026-02-01 10:00', time: '10:00' }, 'zh', '2026-02-01 10:00'],
    // The server's UTC moment in the user's time (the tests run in UTC: see the case below).
    [{ type: 'once', run_at: '2026-02-01T10:00:00Z', time: '10:00' }, 'zh', dayjs('2026-02-01T10:00:00Z').format('YYYY-MM-DD HH:mm')],
    [{ type: 'once', time: '10:00' }, 'zh', '10:00'],
    [{ type: 'once' }, 'zh', ''],
    [{ type: 'cron', expr: '* * *' }, 'en', '{"type":"cron","expr":"* * *"}'],
  ] as const)('%o in %s', (schedule, lang, text) => expect(scheduleDetails(schedule as never, lang)).toBe(text));

  it('tags an unknown type with its own text and no colour', () => {
    expect(scheduleTypeTag('cron', 'zh')).toEqual({ text: 'cron' });
    expect(scheduleTypeTag('weekly', 'en')).toEqual({ text: 'Weekly', color: 'orange' });
  });

  it('writes the creation time as YYYY-MM-DD HH:mm, "-" when empty', () => {
    expect(createdText('2026-03-04T05:06:07')).toBe('2026-03-04 05:06');
    expect(createdText('')).toBe('-');
    expect(createdText(null)).toBe('-');
  });
});

describe('schedule request body', () => {
  const task = sourceFromTask({
    id: 4, name: 'MA', ea_name: 'MACross', symbol: 'GBPUSD', timeframe: 'H4', initial_deposit: 5000, optimization_algorithm: 'pso',
    param_ranges: '{"Fast":{"min":5,"max":20,"step":5}}', parameters: '{"Lots":"0.1"}', date_from: '2024.01.01', date_to: '2024.06.30',
  });
  const base: ScheduleForm = { name: 'n', ea_name: 'MACross', schedule_type: 'daily', schedule_time: dayjs('2026-01-01 07:05') };

  it('optimises the stored task: its ranges, inputs and dates, not empty ranges over 2023', () => {
    expect(buildScheduleBody(base, task)).toEqual({
      name: 'n', ea_name: 'MACross', symbol: 'EURUSD', timeframe: 'H1', date_from: '2024.01.01', date_to: '2024.06.30',
      initial_deposit: 10000, parameters: { Lots: '0.1' }, param_ranges: { Fast: { min: 5, max: 20, step: 5 } },
      optimization_algorithm: 'genetic', schedule_type: 'daily', schedule_time: '07:05',
    });
    const dated = buildScheduleBody({ ...base, date_from: dayjs('2025-02-03'), date_to: dayjs('2025-12-01') }, task);
    expect(dated).toMatchObject({ date_from: '2025.02.03', date_to: '2025.12.01' });
  });

  it.each([
    ['weekly on Sunday sends day 0', { schedule_type: 'weekly', day_of_week: 0 }, { day_of_week: 0, schedule_time: '07:05' }],
    ['interval sends its hours and no time', { schedule_type: 'interval', interval_hours: 12 }, { interval_hours: 12 }],
    ['monthly with a day', { schedule_type: 'monthly', day_of_month: 31 }, { day_of_month: 31, schedule_time: '07:05' }],
  ] as const)('%s', (_n, extra, tail) => {
    const body = buildScheduleBody({ ...base, ...(extra as object) } as ScheduleForm, task);
    expect(body).toMatchObject(tail);
    if (extra.schedule_type === 'interval') expect(body).not.toHaveProperty('schedule_time');
  });

  it('sends no field of another type, and never a time or day it was not given', () => {
    const body = buildScheduleBody({ ...base, schedule_time: null, interval_hours: 3, day_of_week: 2, day_of_month: 4 }, task);
    for (const key of ['schedule_time', 'interval_hours', 'day_of_week', 'day_of_month']) expect(body).not.toHaveProperty(key);
  });

  it('names the fields each type needs', () => {
    expect(neededFields('interval')).toEqual({ time: false, interval: true, dayOfWeek: false, dayOfMonth: false });
    expect(neededFields('weekly')).toEqual({ time: true, interval: false, dayOfWeek: true, dayOfMonth: false });
    expect(neededFields('once')).toMatchObject({ time: true });
  });

  it('offers only sources with something to optimise', () => {
    const template = sourceFromTemplate({ id: 'builtin_x', name: 'X', param_ranges: { P: { min: 1, max: 2, step: 1 } } });
    const empty = sourceFromTask({ ...task, id: 5, param_ranges: '{}' } as never);
    expect(usableSources([task, template, empty]).map((s) => s.key)).toEqual(['task:4', 'template:builtin_x']);
  });
});
