// Scheduled optimisation tasks on the cloud server: the list with type tags and details, the
// creation dialog with its per-type fields, pause/resume and deletion.
import { ClockCircleOutlined, DeleteOutlined, PauseCircleOutlined, PlayCircleOutlined, PlusOutlined, ReloadOutlined } from '@ant-design/icons';
import {
  Button,
  Card,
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
import { useState } from 'react';
import { apiClient } from '../../lib/api/client';
import { failureText, toast } from '../../lib/feedback';
import { useLanguage } from '../../lib/i18n';
import { useAppStore } from '../../lib/store';
import {
  buildScheduleBody,
  createdText,
  DAY_NAMES,
  SCHEDULE_TYPES,
  scheduleDetails,
  scheduleStatusTag,
  scheduleTypeLabel,
  scheduleTypeTag,
  type Schedule,
  type ScheduleForm,
} from './schedule';
import { TerminalClient } from '../../lib/native/terminal';
import { algorithmOptions, DEFAULT_ALGORITHM } from '../../lib/algorithms';
import { LoadFailure } from '../../components/LoadView';
import { useSchedules } from './api/useSchedules';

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

  const loadEas = async () => setEas((await TerminalClient.getEAList()) as ExpertFile[]);

  const openDialog = () => {
    setOpen(true);
    void loadEas();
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
    setSaving(true);
    try {
      await apiClient.scheduleTask(buildScheduleBody(values));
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
    { title: tr('任务名称', 'Task Name'), dataIndex: 'name', key: 'name' },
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
          <Form.Item name="name" label={tr('任务名称', 'Task Name')} rules={[{ required: true }]}>
            <Input placeholder={tr('如: EURUSD日均线优化', 'e.g. EURUSD Daily MA Optimization')} data-testid="schedule-name" />
          </Form.Item>
          <Form.Item name="ea_name" label="EA" rules={[{ required: true }]}>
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
          <Form.Item name="initial_deposit" label={tr('初始资金', 'Deposit')}>
            <InputNumber min={100} style={{ width: '100%' }} />
          </Form.Item>
          <Form.Item name="optimization_algorithm" label={tr('优化算法', 'Algorithm')}>
            <Select options={algorithmOptions(t)} />
          </Form.Item>
          <Form.Item name="schedule_type" label={tr('调度类型', 'Schedule Type')} rules={[{ required: true }]}>
            <Select
              options={SCHEDULE_TYPES.map((type) => ({ value: type, label: scheduleTypeLabel(type, lang) }))}
              data-testid="schedule-type"
            />
          </Form.Item>
          <Form.Item name="schedule_time" label={tr('执行时间', 'Time')}>
            <TimePicker format="HH:mm" style={{ width: '100%' }} />
          </Form.Item>
          {scheduleType === 'interval' && (
            <Form.Item name="interval_hours" label={tr('间隔(小时)', 'Interval (h)')}>
              <InputNumber min={1} max={720} precision={0} style={{ width: '100%' }} data-testid="schedule-interval" />
            </Form.Item>
          )}
          {scheduleType === 'weekly' && (
            <Form.Item name="day_of_week" label={tr('星期', 'Day of Week')}>
              <Select options={DAY_NAMES[lang].map((label, value) => ({ value, label }))} />
            </Form.Item>
          )}
          {scheduleType === 'monthly' && (
            <Form.Item name="day_of_month" label={tr('日期', 'Day')}>
              <InputNumber min={1} max={31} precision={0} style={{ width: '100%' }} />
            </Form.Item>
          )}
        </Form>
      </Modal>
    </div>
  );
}
