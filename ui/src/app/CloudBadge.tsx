// The pages' cloud state in their headers: "Cloud" while signed in and the server answers, the
// one "cannot be reached" text (with a retry) when it does not, the offline text when signed out.
import { CloudOutlined, DisconnectOutlined, ExclamationCircleOutlined } from '@ant-design/icons';
import { Badge, Button, Tag } from 'antd';
import { useEffect, useState } from 'react';
import { apiClient } from '../lib/api/client';
import { currentReach, useCloudReach } from '../lib/api/reachability';
import { useLanguage } from '../lib/i18n';
import { useAppStore } from '../lib/store';

/** Asks the server once for a sign of life; the client notes the outcome. */
function probe(): Promise<void> {
  return apiClient.health().then(
    () => undefined,
    () => undefined,
  );
}

export function CloudBadge({ look }: { look: 'tag' | 'badge' }) {
  const { t } = useLanguage();
  const signedIn = !!useAppStore((s) => s.token);
  const reach = useCloudReach();
  const [probing, setProbing] = useState(false);

  useEffect(() => {
    if (signedIn && currentReach() !== 'up') void probe();
  }, [signedIn]);

  const retry = () => {
    setProbing(true);
    void probe().finally(() => setProbing(false));
  };

  if (!signedIn) {
    return look === 'tag' ? (
      <Tag color="warning" icon={<DisconnectOutlined />} data-testid="cloud-state">
        {t.dashboard.offline}
      </Tag>
    ) : (
      <Badge
        status="warning"
        data-testid="cloud-state"
        text={
          <span>
            <DisconnectOutlined /> {t.dashboard.offline}
          </span>
        }
      />
    );
  }
  if (reach === 'down') {
    return (
      <span data-testid="cloud-state" data-reach="down">
        <Tag color="error" icon={<ExclamationCircleOutlined />}>
          {t.common.serverUnreachable}
        </Tag>
        <Button size="small" type="link" loading={probing} onClick={retry} data-testid="cloud-retry">
          {t.common.retry}
        </Button>
      </span>
    );
  }
  return look === 'tag' ? (
    <Tag color="success" icon={<CloudOutlined />} data-testid="cloud-state" data-reach={reach}>
      Cloud
    </Tag>
  ) : (
    <Badge
      status="success"
      data-testid="cloud-state"
      data-reach={reach}
      text={
        <span>
          <CloudOutlined /> Cloud
        </span>
      }
    />
  );
}
