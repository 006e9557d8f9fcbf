// Scheduled optimisation tasks on the cloud server: the list with type tags and details, the
// creation dialog with its per-type fields, pause/resume and deletion.
import { ClockCircleOutlined, DeleteOutlined, PauseCircleOutlined, PlayCircleOutlined, PlusOutlined, ReloadOutlined } from '@ant-design/icons';
import {
  Button,
  Card,
  DatePicker,
  Empty,
  Form,
  Input,
  InputNumber,
  Modal,
  Popconfirm,
  Row,
  Select,
  Space,
  Table,
  Tag,
  TimePicker,
  Tooltip,
  Typography,
} from 'antd';
import { useMemo, useState } from 'react';
import { apiClient } from '../../lib/api/client';
import { failureText, toast } from '../../lib/feedback';
import { useLanguage } from '../../lib/i18n';
import { LocalDbClient } from '../../lib/native/localStore';
import { useAppStore } from '../../lib/store';
import { NUMBER_FIELDS, numberProblem } from '../create-task/taskForm';
import {
  buildScheduleBody,
  createdText,
  DAY_NAMES,
  neededFields,
  SCHEDULE_TYPES,
  sourceFromTask,
  sourceFromTemplate,
  TESTER_DATE,
  usableSources,
  scheduleDetails,
  scheduleStatusTag,
  scheduleTypeLabel,
  scheduleTypeTag,
  type Schedule,
  type ScheduleForm,
  type ScheduleSource,
} from './schedule';
import { TerminalClient } from '../../lib/native/terminal';
import { algorithmOptions, DEFAULT_ALGORITHM } from '../../lib/algorithms';
import { LoadFailure } from '../../components/LoadView';
import { useSchedules } from './api/useSchedules';
import dayjs from 'dayjs';

interface ScheduledTask {
  id: number;
  name: string;
  ea_name: string;
  symbol: string;
  status: string;
  created_at?: string | null;
  schedule?: Schedule | null;
}

interface ExpertFile {
  name: string;
}

const TIMEFRAMES = ['M5', 'M15', 'M30', 'H1', 'H4', 'D1'];

export function ScheduledTasks() {
  const { lang, t } = useLanguage();
  const tr = (zh: string, en: string) => (lang === 'zh' ? zh : en);
  const signedIn = !!useAppStore((s) => s.token);
  const { load: schedules, reload: load } = useSchedules<ScheduledTask>(signedIn);
  const list = schedules.data ?? [];
  const loading = schedules.status === 'loading';
  const [open, setOpen] = useState(false);
  const [saving, setSaving] = useState(false);
  const [busyRow, setBusyRow] = useState<number | null>(null);
  const [eas, setEas] = useState<ExpertFile[]>([]);
  const [form] = Form.useForm<ScheduleForm>();
  const scheduleType = Form.useWatch('schedule_type', form);
  const need = neededFields(scheduleType);
  const [sources, setSources] = useState<ScheduleSource[]>([]);
  const sourceByKey = useMemo(() => new Map(sources.map((s) => [s.key, s])), [sources]);

  const loadEas = async () => setEas((await TerminalClient.getEAList()) as ExpertFile[]);

  // What a schedule can optimise: the stored tasks and the templates (own and built-in) that
  // have parameter ranges. Each list that fails to load is left out.
  const loadSources = async () => {
    const listOf = (reply: { data?: unknown } | null | undefined) => (Array.isArray(reply?.data) ? (reply.data as never[]) : []);
    const [tasks, own, builtin] = await Promise.all([
      LocalDbClient.init().then(() => LocalDbClient.listTasks(200, 0)).catch(() => []),
      apiClient.getTemplates().then(listOf).catch(() => []),
      apiClient.getBuiltinTemplates().then(listOf).catch(() => []),
    ]);
    setSources(usableSources([...tasks.map(sourceFromTask), ...[...own, ...builtin].map(sourceFromTemplate)]));
  };

  const openDialog = () => {
    setOpen(true);
    void loadEas();
    void loadSources();
  };

  const chooseSource = (key: string) => {
    const source = sourceByKey.get(key);
    if (!source) return;
    const date = (text: string | null | undefined) => {
      const d = text ? dayjs(text.replace(/\./g, '-')) : null;
      return d && d.isValid() ? d : null;
    };
    form.setFieldsValue({
      ea_name: source.ea_name,
      symbol: source.symbol || form.getFieldValue('symbol'),
      timeframe: source.timeframe || form.getFieldValue('timeframe'),
      initial_deposit: source.initial_deposit ?? form.getFieldValue('initial_deposit'),
      optimization_algorithm: source.optimization_algorithm || form.getFieldValue('optimization_algorithm'),
      date_from: date(source.date_from) ?? form.getFieldValue('date_from'),
      date_to: date(source.date_to) ?? form.getFieldValue('date_to'),
      name: form.getFieldValue('name') || source.label,
    });
  };

  const closeDialog = () => {
    setOpen(false);
    form.resetFields();
  };

  const create = async () => {
    let values: ScheduleForm;
    try {
      values = await form.validateFields();
    } catch {
      return;
    }
    const source = values.source ? sourceByKey.get(values.source) : undefined;
    if (!source) return;
    setSaving(true);
    try {
      await apiClient.scheduleTask(buildScheduleBody(values, source));
      toast.success(tr('定时任务已创建', 'Scheduled task created'));
      closeDialog();
      await load();
    } catch (e) {
      toast.error(failureText(e, ''));
    } finally {
      setSaving(false);
    }
  };

  const toggle = async (row: ScheduledTask) => {
    setBusyRow(row.id);
    try {
      await apiClient.toggleScheduledTask(row.id);
      toast.success(tr('状态已切换', 'Status toggled'));
      await load();
    } catch (e) {
      toast.error(failureText(e, tr('操作失败', 'Operation failed')));
    } finally {
      setBusyRow(null);
    }
  };

  const remove = async (row: ScheduledTask) => {
    try {
      await apiClient.deleteScheduledTask(row.id);
      toast.success(tr('任务已删除', 'Task deleted'));
      await load();
    } catch (e) {
      toast.error(failureText(e, tr('删除失败', 'Delete failed')));
    }
  };

  const columns = [
    { title: tr('任务名称', 'Task Name'), dataIndex: 'name', key: 'name', ellipsis: true },
    { title: 'EA', dataIndex: 'ea_name', key: 'ea_name' },
    { title: tr('品种', 'Symbol'), dataIndex: 'symbol', key: 'symbol' },
    {
      title: tr('调度类型', 'Schedule'),
      key: 'type',
      render: (_: unknown, row: ScheduledTask) => {
        const tag = scheduleTypeTag(row.schedule?.type, lang);
        return <Tag color={tag.color}>{tag.text}</Tag>;
      },
    },
    {
      title: tr('调度详情', 'Details'),
      key: 'details',
      render: (_: unknown, row: ScheduledTask) => scheduleDetails(row.schedule, lang),
    },
    {
      title: tr('状态', 'Status'),
      dataIndex: 'status',
      key: 'status',
      render: (status: string) => {
        const tag = scheduleStatusTag(status, lang);
        return <Tag color={tag.color}>{tag.text}</Tag>;
      },
    },
    {
      title: tr('创建时间', 'Created'),
      dataIndex: 'created_at',
      key: 'created_at',
      render: (v: string | null) => createdText(v),
    },
    {
      title: tr('操作', 'Actions'),
      key: 'actions',
      render: (_: unknown, row: ScheduledTask) => {
        const active = row.status === 'scheduled';
        return (
          <Space>
            <Tooltip title={active ? tr('暂停', 'Pause') : tr('恢复', 'Resume')}>
              <Button
                size="small"
                loading={busyRow === row.id}
                icon={active ? <PauseCircleOutlined style={{ color: '#faad14' }} /> : <PlayCircleOutlined style={{ color: '#52c41a' }} />}
                onClick={() => void toggle(row)}
                data-testid={`toggle-schedule-${row.id}`}
              />
            </Tooltip>
            <Popconfirm
              title={tr('确定删除此定时任务？', 'Delete this scheduled task?')}
              okText={tr('确定', 'Yes')}
              cancelText={tr('取消', 'No')}
              onConfirm={() => remove(row)}
            >
              <Button size="small" danger icon={<DeleteOutlined />} data-testid={`delete-schedule-${row.id}`} />
            </Popconfirm>
          </Space>
        );
      },
    },
  ];

  return (
    <div className="page scheduled-page" data-testid="scheduled-page">
      <Row justify="space-between" align="middle" style={{ marginBottom: 16 }}>
        <Typography.Title level={4} style={{ margin: 0 }}>
          <ClockCircleOutlined /> {tr('定时优化任务', 'Scheduled Tasks')}
        </Typography.Title>
        <Space>
          <Button icon={<ReloadOutlined />} loading={loading} onClick={() => void load()}>
            {tr('刷新', 'Refresh')}
          </Button>
          {signedIn && (
            <Button type="primary" icon={<PlusOutlined />} onClick={openDialog} data-testid="create-schedule">
              {tr('创建定时任务', 'Create')}
            </Button>
          )}
        </Space>
      </Row>
      {signedIn && schedules.status === 'failed' ? (
        <LoadFailure error={schedules.error} onRetry={() => void load()} />
      ) : signedIn ? (
        <Table<ScheduledTask>
          size="small"
          rowKey="id"
          columns={columns}
          dataSource={list}
          loading={loading}
          pagination={{ pageSize: 10, showSizeChanger: false }}
          locale={{ emptyText: tr('暂无定时任务', 'No scheduled tasks') }}
        />
      ) : (
        <Card>
          <Empty description={tr('请登录后使用定时任务功能', 'Login required')} />
        </Card>
      )}
      <Modal
        title={tr('创建定时优化任务', 'Create Scheduled Task')}
        open={open}
        width={520}
        okText={tr('创建', 'Create')}
        cancelText={tr('取消', 'Cancel')}
        confirmLoading={saving}
        onOk={() => void create()}
        onCancel={closeDialog}
        destroyOnClose
      >
        <Form
          form={form}
          layout="vertical"
          preserve={false}
          initialValues={{
            symbol: 'EURUSD',
            timeframe: 'H1',
            initial_deposit: 10000,
            optimization_algorithm: DEFAULT_ALGORITHM,
            schedule_type: 'daily',
          }}
        >
          <Form.Item
            name="source"
            label={tr('优化内容', 'What to optimise')}
            tooltip={tr('定时任务按所选任务或模板的参数范围优化', 'The schedule optimises the parameter ranges of the chosen task or template')}
            rules={[{ required: true, message: tr('请选择一个带参数范围的任务或模板', 'Choose a task or template that has parameter ranges') }]}
          >
            <Select
              showSearch
              optionFilterProp="label"
              placeholder={tr('选择已保存的任务或模板', 'Select a stored task or template')}
              notFoundContent={tr('没有带参数范围的任务或模板', 'No task or template with parameter ranges')}
              onChange={chooseSource}
              options={[
                {
                  label: tr('优化任务', 'Tasks'),
                  options: sources.filter((x) => x.kind === 'task').map((x) => ({ value: x.key, label: x.label })),
                },
                {
                  label: tr('模板', 'Templates'),
                  options: sources.filter((x) => x.kind === 'template').map((x) => ({ value: x.key, label: x.label })),
                },
              ].filter((g) => g.options.length > 0)}
              data-testid="schedule-source"
            />
          </Form.Item>
          <Form.Item
            name="name"
            label={tr('任务名称', 'Task Name')}
            rules={[{ required: true, whitespace: true, message: tr('请输入任务名称', 'Enter a task name') }]}
          >
            <Input placeholder={tr('如: EURUSD日均线优化', 'e.g. EURUSD Daily MA Optimization')} data-testid="schedule-name" />
          </Form.Item>
          <Form.Item name="ea_name" label="EA" rules={[{ required: true, message: tr('请选择EA', 'Choose an EA') }]}>
            <Select
              showSearch
              placeholder={tr('选择EA', 'Select EA')}
              onFocus={() => void loadEas()}
              options={eas.map((e) => ({ value: e.name, label: e.name }))}
              data-testid="schedule-ea"
            />
          </Form.Item>
          <Form.Item name="symbol" label={tr('品种', 'Symbol')}>
            <Input />
          </Form.Item>
          <Form.Item name="timeframe" label={tr('周期', 'Timeframe')}>
            <Select options={TIMEFRAMES.map((v) => ({ value: v, label: v }))} />
          </Form.Item>
          <Form.Item
            name="initial_deposit"
            label={tr('初始资金', 'Deposit')}
            rules={[
              {
                validator: async (_: unknown, value: unknown) => {
                  const problem = numberProblem(value, NUMBER_FIELDS.initial_deposit);
                  if (!problem) return;
                  if (problem.key === 'notNumber') throw new Error(tr('初始资金必须是数字', 'The deposit must be a number'));
                  throw new Error(tr('初始资金须在 100 到 1000000000 之间', 'The deposit must be from 100 to 1000000000'));
                },
              },
            ]}
          >
            <Input inputMode="decimal" data-testid="schedule-deposit" />
          </Form.Item>
          <Space.Compact block>
            <Form.Item
              name="date_from"
              label={tr('开始日期', 'Start Date')}
              style={{ width: '50%' }}
              rules={[{ required: true, message: tr('请选择回测开始日期', 'Choose the start date of the backtests') }]}
            >
              <DatePicker format={TESTER_DATE} style={{ width: '100%' }} />
            </Form.Item>
            <Form.Item
              name="date_to"
              label={tr('结束日期', 'End Date')}
              style={{ width: '50%' }}
              dependencies={['date_from']}
              rules={[
                { required: true, message: tr('请选择回测结束日期', 'Choose the end date of the backtests') },
                ({ getFieldValue }) => ({
                  validator: async (_: unknown, to: dayjs.Dayjs | null) => {
                    const from = getFieldValue('date_from') as dayjs.Dayjs | null;
                    if (from && to && to.isBefore(from, 'day'))
                      throw new Error(tr('结束日期不能早于开始日期', 'The end date cannot be before the start date'));
                  },
                }),
              ]}
            >
              <DatePicker format={TESTER_DATE} style={{ width: '100%' }} />
            </Form.Item>
          </Space.Compact>
          <Form.Item name="optimization_algorithm" label={tr('优化算法', 'Algorithm')}>
            <Select options={algorithmOptions(t)} />
          </Form.Item>
          <Form.Item
            name="schedule_type"
            label={tr('调度类型', 'Schedule Type')}
            rules={[{ required: true, message: tr('请选择调度类型', 'Choose the schedule type') }]}
          >
            <Select
              options={SCHEDULE_TYPES.map((type) => ({ value: type, label: scheduleTypeLabel(type, lang) }))}
              data-testid="schedule-type"
            />
          </Form.Item>
          {need.time && (
            <Form.Item
              name="schedule_time"
              label={tr('执行时间', 'Time')}
              rules={[{ required: true, message: tr('请选择执行时间', 'Choose the time of day') }]}
            >
              <TimePicker format="HH:mm" style={{ width: '100%' }} placeholder={tr('选择时间', 'Select time')} data-testid="schedule-time" />
            </Form.Item>
          )}
          {need.interval && (
            <Form.Item
              name="interval_hours"
              label={tr('间隔(小时)', 'Interval (h)')}
              rules={[{ required: true, message: tr('请输入间隔小时数（1 到 720）', 'Enter the interval in hours (1 to 720)') }]}
            >
              <InputNumber min={1} max={720} precision={0} style={{ width: '100%' }} data-testid="schedule-interval" />
            </Form.Item>
          )}
          {need.dayOfWeek && (
            <Form.Item name="day_of_week" label={tr('星期', 'Day of Week')} rules={[{ required: true, message: tr('请选择星期几', 'Choose the day of the week') }]}>
              <Select placeholder={tr('选择星期', 'Select day')} options={DAY_NAMES[lang].map((label, value) => ({ value, label }))} />
            </Form.Item>
          )}
          {need.dayOfMonth && (
            <Form.Item
              name="day_of_month"
              label={tr('日期', 'Day')}
              rules={[{ required: true, message: tr('请输入每月的日期（1 到 31）', 'Enter the day of the month (1 to 31)') }]}
            >
              <InputNumber min={1} max={31} precision={0} style={{ width: '100%' }} />
            </Form.Item>
          )}
        </Form>
      </Modal>
    </div>
  );
}
