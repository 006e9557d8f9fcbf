console.log("页面");
