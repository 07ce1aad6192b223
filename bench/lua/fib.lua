-- Recursive fib(32) through function calls; prints the best of 3 runs in seconds.
local function fib(n)
  if n < 2 then return n end
  return fib(n - 1) + fib(n - 2)
end
local best = math.huge
for _ = 1, 3 do
  local t0 = os.clock()
  local r = fib(32)
  local t = os.clock() - t0
  assert(r == 2178309, "wrong fib")
  if t < best then best = t end
end
print(string.format("%.6f", best))
