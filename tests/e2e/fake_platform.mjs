// The maker's platform on loopback, for the page tests that sign in.

import http from "node:http";

// The maker's platform on loopback: registration and login answer a session
// for its one user (a login with any other password than "password1" is
// refused), the account reads answer that user with some usage. Every
// request is recorded; `tiers` is the top-up amounts' reply, for a test to
// change.
export async function startPlatform() {
  const USER = { id: "u1", email: "new@x.io", name: "<b>Neo</b>", plan: "pro" };
  const requests = [];
  const platform = { tiers: { tiers_cents: [1000, 2000], min_cents: 1000, credits_per_yuan: 100 } };
  const server = http.createServer((request, response) => {
    let body = "";
    request.on("data", (chunk) => {
      body += chunk;
    });
    request.on("end", () => {
      requests.push({ method: request.method, url: request.url, authorization: request.headers.authorization, body });
      const json = (status, value) => {
        response.writeHead(status, { "Content-Type": "application/json" });
        response.end(JSON.stringify(value));
      };
      const session = { user: USER, token: { token: "ck-session-1" } };
      if (request.method === "POST" && request.url === "/api/v1/users/register") return json(200, session);
      if (request.method === "POST" && request.url === "/api/v1/users/login") {
        return JSON.parse(body).password === "password1" ? json(200, session) : json(401, { error: "密码不对" });
      }
      if (request.url === "/api/v1/plans") {
        return json(200, {
          plans: [
            { id: "free", name: "Free", daily_quota: 100, daily_tokens: 100000 },
            { id: "pro", name: "<i>Pro</i>", dailyQuota: -1, dailyTokens: -1, monthly_credits: 2900 },
            { id: "max", name: "Max", daily_quota: 5000, daily_tokens: 9000000, monthly_credits: 9900 },
          ],
        });
      }
      if (request.url === "/api/v1/recharge-tiers") return json(200, platform.tiers);
      if (request.headers.authorization !== "Bearer ck-session-1") return json(401, {});
      if (request.method === "POST" && request.url === "/api/v1/plans/upgrade") {
        USER.plan = JSON.parse(body).plan;
        return json(200, { user: USER, balance: 100, charged: 9900 });
      }
      if (request.method === "POST" && request.url === "/api/v1/payments") {
        const cents = JSON.parse(body).amount_cents;
        return json(200, {
          out_trade_no: "T 1/x",
          code_url: "weixin://wxpay/bizpayurl?pr=road",
          amount_cents: cents,
          credits: cents,
          status: "pending",
        });
      }
      if (request.method === "GET" && request.url.startsWith("/api/v1/payments/")) {
        const paid = requests.filter((r) => r.url.startsWith("/api/v1/payments/")).length >= 2;
        return json(200, {
          out_trade_no: "T 1/x",
          amount_cents: 2000,
          credits: 2000,
          status: paid ? "paid" : "pending",
        });
      }
      if (request.url === "/api/v1/users/me") return json(200, USER);
      if (request.url === "/api/v1/referrals/me") {
        return json(200, {
          code: " INV ",
          invitee_count: 2,
          rebate_rate: 0.15,
          pending_amount_cents: 75,
          settled_amount_cents: 150000,
          invitees: [
            { id: "u7", name: "<b>Ann</b>", email: "ann@x.io", plan: "pro", created_at: "2026-12-01T08:00:00Z" },
            { id: "u8", email: "", plan: "" },
          ],
          commissions: [
            {
              invitee_id: "u7",
              recharge_amount_cents: 1000000,
              amount_cents: 150000,
              status: "settled",
              created_at: "2026-12-02T08:00:00Z",
            },
            { invitee_id: "<i>u9</i>", recharge_amount_cents: 500, amount_cents: 75, status: "SETTLED" },
            { recharge_amount_cents: 1, amount_cents: 0, status: "pending" },
          ],
        });
      }
      if (request.url === "/api/v1/usage/me") {
        return json(200, {
          used: 3,
          limit: 3,
          tokens_used: 1200,
          tokens_limit: 50000,
          balance: 12345,
          models: [{ model: "<b>m</b>", requests: 3, input_tokens: 1000, output_tokens: 200 }],
        });
      }
      return json(404, { error: "not found" });
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return Object.assign(platform, {
    origin: `http://127.0.0.1:${server.address().port}`,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  });
}
