// The guard script: wraps every step of the fill script with the desktop's own checks. A step acts
// only while the page's origin is the one the browser reported, and a field step only while its
// field is still the one marked field. Everything it reads goes through this world's own
// prototypes, so that a page cannot shadow them by naming elements like properties.
(function () {
  "use strict";
  var root = TAVLIN_ROOT;
  var fill = root.TAVLIN_FILL;
  var MARK = "data-tavlin-bridge";

  function getter(proto, name) {
    return Object.getOwnPropertyDescriptor(proto, name).get;
  }
  var docQueryAll = Document.prototype.querySelectorAll;
  var docActive = getter(Document.prototype, "activeElement");
  var docReady = getter(Document.prototype, "readyState");
  var docBody = getter(Document.prototype, "body");
  var elGetAttr = Element.prototype.getAttribute;
  var elRect = Element.prototype.getBoundingClientRect;
  var nodeConnected = getter(Node.prototype, "isConnected");
  var htmlText = getter(HTMLElement.prototype, "innerText");
  var inputType = getter(HTMLInputElement.prototype, "type");
  var inputValue = getter(HTMLInputElement.prototype, "value");

  var BOT_FRAMES = [
    'iframe[src*="recaptcha"]', 'iframe[src*="hcaptcha"]', 'iframe[src*="challenges.cloudflare.com"]',
    ".cf-turnstile", ".g-recaptcha", ".h-captcha"
  ];
  var FACTORS = [
    ["bot_check", /verify (that )?you are (a )?human|confirm you are human|are you a robot|not a robot/],
    ["passkey", /passkey|security key|use your (fingerprint|face)|windows hello|touch id/],
    [
      "push",
      /approve (the |this )?(sign[- ]?in|login|request)|check your (phone|device)|tap (the )?(number|notification)|sent a (push|notification)|approve (it )?on your (phone|device)/
    ],
    ["code", /(verification|authentication|security|one[- ]time|6[- ]digit) code|two[- ]factor|two[- ]step|2fa|authenticator app/]
  ];

  function queryAll(sel) {
    try {
      return Array.from(docQueryAll.call(document, sel));
    } catch (e) {
      return [];
    }
  }
  // The location's members are unforgeable: no element of the page can stand in for them.
  function pageOrigin() {
    return location.origin;
  }
  function ownOrigin(origin) {
    return typeof origin === "string" && pageOrigin() === origin && globalThis.origin === origin;
  }
  function shown(el) {
    var r = elRect.call(el);
    return r.width > 0 && r.height > 0;
  }
  function sameField(field, role) {
    var all = queryAll("[" + MARK + "]").filter(function (el) {
      return elGetAttr.call(el, MARK) === role;
    });
    return all.length === 1 && all[0] === field && nodeConnected.call(field) && shown(field);
  }
  function factorWord() {
    for (var i = 0; i < BOT_FRAMES.length; i++) {
      if (queryAll(BOT_FRAMES[i]).length) return "bot_check";
    }
    var body = docBody.call(document);
    var text = body && body instanceof HTMLElement ? String(htmlText.call(body)) : "";
    // The first 20,000 characters, counted in code points.
    text = Array.from(text.slice(0, 40000)).slice(0, 20000).join("").toLowerCase();
    for (var k = 0; k < FACTORS.length; k++) {
      if (FACTORS[k][1].test(text)) return FACTORS[k][0];
    }
    return "";
  }

  root.TAVLIN_FIELD = function (field, step, arg) {
    if (!sameField(field, arg.role) || !ownOrigin(arg.origin)) return { moved: true };
    var input = field instanceof HTMLInputElement;
    if (step === "look") {
      return { focused: input && docActive.call(document) === field, type: input ? inputType.call(field) : "" };
    }
    if (step === "held") return { held: input && inputValue.call(field) !== "" };
    if (step === "focus" || step === "submit" || step === "set_value") return fill[step](arg);
    return {};
  };

  root.TAVLIN_DOCUMENT = function (doc, step, arg) {
    if (doc !== document) return { moved: true };
    var own = ownOrigin(arg.origin);
    if (step === "origin") return { own: own };
    if (step === "factor") return { factor: factorWord(), own: own };
    if (step === "detect" && !own) return { ready: docReady.call(document), own: false };
    if (step === "clear" && !own) return { moved: true };
    if (step === "set_value" || typeof fill[step] !== "function") return { own: own };
    var answer = fill[step](arg);
    answer.own = own;
    return answer;
  };
})();
