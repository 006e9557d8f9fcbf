import dayjs from 'dayjs';
import { describe, expect, it } from 'vitest';
import { buildScheduleBody, createdText, scheduleDetails, scheduleTypeTag, type ScheduleForm } from './schedule';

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
  const base: ScheduleForm = { name: 'n', ea_name: 'MyEA', schedule_type: 'daily' };
  const fixed = {
    name: 'n',
    ea_name: 'MyEA',
    symbol: 'EURUSD',
    timeframe: 'H1',
    date_from: '2023.01.01',
    date_to: '2023.12.31',
    initial_deposit: 10000,
    parameters: {},
    param_ranges: {},
    optimization_algorithm: 'genetic',
  };

  it.each([
    ['daily without a time sends "00:00"', {}, { schedule_type: 'daily', schedule_time: '00:00' }],
    [
      'weekly on Sunday sends day 0',
      { schedule_type: 'weekly', day_of_week: 0, schedule_time: dayjs('2026-01-01 07:05') },
      { schedule_type: 'weekly', schedule_time: '07:05', day_of_week: 0 },
    ],
    ['interval without hours sends none', { schedule_type: 'interval' }, { schedule_type: 'interval', schedule_time: '00:00' }],
    ['interval with hours', { schedule_type: 'interval', interval_hours: 12 }, { schedule_type: 'interval', schedule_time: '00:00', interval_hours: 12 }],
    ['monthly with a day', { schedule_type: 'monthly', day_of_month: 31 }, { schedule_type: 'monthly', schedule_time: '00:00', day_of_month: 31 }],
    [
      'fields of other types are not sent',
      { schedule_type: 'daily', interval_hours: 3, day_of_week: 2, day_of_month: 4 },
      { schedule_type: 'daily', schedule_time: '00:00' },
    ],
  ] as const)('%s', (_n, extra, tail) => {
    expect(buildScheduleBody({ ...base, ...(extra as object) } as ScheduleForm)).toEqual({ ...fixed, ...tail });
  });

  it('keeps the chosen values over the defaults', () => {
    const body = buildScheduleBody({
      ...base,
      symbol: 'XAUUSD',
      timeframe: 'M15',
      initial_deposit: 500,
      optimization_algorithm: 'pso',
    });
    expect(body).toMatchObject({ symbol: 'XAUUSD', timeframe: 'M15', initial_deposit: 500, optimization_algorithm: 'pso' });
  });
});
