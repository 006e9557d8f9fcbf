-- wrk script of the cloud load benchmark: each request is, at random, GET /tasks (50 %, the
-- first page of 50 as the pages read it), PATCH /tasks/{id} (30 %) or POST /tasks (20 %), for
-- one of the prepared users in turn.
-- QUORVEX_BENCH_USERS names a file of "token task_id" lines, one per user.
local users = {}
local n = 0
local counter = 0

local create = '{"name":"bench","ea_name":"BenchEA","symbol":"EURUSD","timeframe":"H1",' ..
               '"parameters":{"Period":"14"},"param_ranges":{"Period":{"min":5,"max":50,"step":1}}}'

function init(args)
  for line in io.lines(os.getenv("QUORVEX_BENCH_USERS")) do
    local token, id = line:match("^(%S+) (%d+)$")
    if token then
      n = n + 1
      users[n] = {auth = "Bearer " .. token, id = id}
    end
  end
  math.randomseed(os.time() + tonumber(tostring({}):match("0x(%x+)") or "0", 16))
  counter = math.random(n)
end

function request()
  counter = counter + 1
  local u = users[counter % n + 1]
  local headers = {["Authorization"] = u.auth, ["Content-Type"] = "application/json"}
  local pick = math.random(100)
  if pick <= 50 then
    return wrk.format("GET", "/api/v1/tasks?limit=50&offset=0", headers)
  elseif pick <= 80 then
    local body = string.format('{"status":"running","progress":%d,"current_iteration":%d}', counter % 100, counter % 1000)
    return wrk.format("PATCH", "/api/v1/tasks/" .. u.id, headers, body)
  end
  return wrk.format("POST", "/api/v1/tasks", headers, create)
end
