// The 404 page of the guarded layout.
import { Button, Result } from 'antd';
import { useNavigate } from 'react-router-dom';
import { useLanguage } from '../lib/i18n';

export function NotFoundPage() {
  const navigate = useNavigate();
  const { t } = useLanguage();
  return (
    <div className="not-found">
      <Result
        status="404"
        title="404"
        subTitle={t.notFound.subTitle}
        extra={
          <Button type="primary" onClick={() => navigate('/dashboard')}>
            {t.notFound.backHome}
          </Button>
        }
      />
    </div>
  );
}
